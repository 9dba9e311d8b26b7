#!/usr/bin/env bash
# Builds the program and runs it; arguments are passed to `tarvel`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" tarvel
exec "$build_dir/bin/tarvel" "$@"
