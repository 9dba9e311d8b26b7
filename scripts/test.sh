#!/usr/bin/env bash
# Installs what the project needs (skip with --skip-setup), builds everything and runs the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}

if [ "${1:-}" != "--skip-setup" ]; then
  bash "$root/scripts/setup.sh"
fi
bash "$root/scripts/build.sh"
cd "$build_dir"
ctest --output-on-failure --parallel "${TARVEL_BUILD_JOBS:-$(nproc)}" --timeout 900
