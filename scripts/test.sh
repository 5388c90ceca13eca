#!/usr/bin/env bash
# Runs the whole test suite from a fresh clone: installs what is needed, builds and tests
# with AddressSanitizer and UndefinedBehaviorSanitizer, then cross-builds for arm64 and runs
# the unit tests of that build under user-mode emulation and the arm64 client in a virtual
# machine with a real kernel, and runs the fuzz targets for a bounded time. Run as root.
# Its builds fail on a compiler warning in the project's own code (QN_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

if [ "${SKIP_INSTALL:-}" != 1 ]; then
    bash scripts/install-deps.sh
fi

echo "== x86_64 build with sanitizers"
cmake -S . -B build/asan -G Ninja -DQN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_WERROR=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs")

echo "== arm64 cross build"
cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_WERROR=ON
cmake --build build/arm64 -j "$jobs"
file build/arm64/qnclient | grep -q 'ARM aarch64'
# Multicast discovery's tests are left to the x86_64 run and the virtual machine: qemu-user
# (7.2) does not translate setsockopt(IPPROTO_IP, IP_MULTICAST_IF) and fails it with
# ENOPROTOOPT, so the client opens no query socket there. So is the test that runs a
# connection at a process thread limit just above its own thread count: qemu-user runs
# threads of its own in the process, so the limit does not fall where the test puts it.
# A test that fails here runs once more: a child forked from a threaded process can hang
# inside qemu-user itself (seen once: a child that only connects to the test's socket and
# sends one request never ended, also after its parent had exited and closed the socket);
# the x86_64 run above takes no retry.
(cd build/arm64 && ctest --output-on-failure -j "$jobs" -L unit --repeat until-pass:2 \
    -E '^(MulticastDiscovery|MulticastFlood)\.|^ConnectionTest\.AConnectionWhoseThreadCannotStartCloses$')

echo "== virtual machine: the arm64 client on Debian's arm64 kernel with dummy_hcd and Raw Gadget"
bash tests/vm/run.sh build/arm64 tests

echo "== fuzz targets (clang, libFuzzer) for ${FUZZ_SECONDS:-60} s each"
QN_WERROR=ON bash scripts/fuzz.sh build/fuzz "${FUZZ_SECONDS:-60}"
