#!/usr/bin/env bash
# Installs what is missing, builds the suite, and runs the main job end to end on a
# small database it makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "== building the suite in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
echo "== built: $(ls build | grep -v -e CMake -e Makefile -e cmake -e tests -e bench -e '\.' | tr '\n' ' ')"
echo "== idle-stub"
build/idle-stub && echo "idle-stub returned 0"
