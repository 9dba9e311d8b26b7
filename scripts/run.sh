#!/usr/bin/env bash
# Builds the program and runs a full node on the embedded store: data in
# ${XDG_DATA_HOME:-$HOME/.local/share}/tarvel, peer-to-peer and JSON-RPC on loopback (the node's
# defaults), no NAT mapping, and the node dashboard on 127.0.0.1:${TARVEL_HTTP_PORT:-8080}. Extra
# arguments go to `tarvel node` (they win over the ones here). Ctrl-C stops the node cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}
data_dir=${XDG_DATA_HOME:-$HOME/.local/share}/tarvel
http_addr=127.0.0.1:${TARVEL_HTTP_PORT:-8080}

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" tarvel
mkdir -p "$data_dir"
exec "$build_dir/bin/tarvel" node -datadir "$data_dir" -nat-map=false -http "$http_addr" "$@"
