#!/usr/bin/env bash
# Configures and builds the project in build/ (or $TARVEL_BUILD_DIR). Extra arguments name targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" --parallel "${TARVEL_BUILD_JOBS:-$(nproc)}" ${1:+--target "$@"}
