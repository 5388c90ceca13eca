#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into BUILD_DIR and runs each for SECONDS (default
# 60) over a copy of its seed corpus in fuzz/corpus/. Fails when a target crashes; the
# crashing input is kept in BUILD_DIR/fuzz/artifacts/<target>/. With QN_WERROR=ON in the
# environment a compiler warning in the project's own code fails the build.
#
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:?usage: $0 BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "SECONDS must be a positive whole number, not '$seconds'" >&2
    exit 2
fi

# The compiler of a build directory is fixed when it is first configured.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$build_dir/CMakeCache.txt"; then
    echo "$build_dir was configured with another compiler; use a new build directory" >&2
    exit 2
fi

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja -DQN_FUZZ=ON -DQN_BUILD_TESTS=OFF \
    -DQN_WERROR="${QN_WERROR:-OFF}"
cmake --build "$build_dir" --target fuzz_targets -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mapfile -t targets < "$build_dir/fuzz/targets.txt"
status=0
for target in "${targets[@]}"; do
    [ -n "$target" ] || continue
    corpus="$work/$target"
    mkdir -p "$corpus"
    seeds="$source_dir/fuzz/corpus/${target#fuzz_}"
    if [ -d "$seeds" ]; then
        cp -R "$seeds"/. "$corpus"/
    fi
    artifacts="$build_dir/fuzz/artifacts/$target"
    mkdir -p "$artifacts"
    echo "== $target for ${seconds}s"
    if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
            -artifact_prefix="$artifacts/" "$corpus" < /dev/null; then
        echo "== $target crashed; its input is in $artifacts" >&2
        status=1
    fi
done
exit "$status"
