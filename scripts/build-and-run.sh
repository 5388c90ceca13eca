#!/usr/bin/env bash
# Installs what is needed, builds the client and starts it in the foreground as root.
# Arguments are passed to the client (for example -l /tmp/qnclient.log).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
exec build/release/qnclient "$@"
