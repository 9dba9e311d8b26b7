#!/usr/bin/env bash
# A first private transfer on one machine. Three nodes on 127.0.0.1 (N1 mines; N2 follows N1; N3
# follows N2) run on a chain pre-mined by the end-to-end tests' helper, so that the 64 outputs a
# ring needs are already there: a chain mined back to back gets harder with every block and
# `tarvel mine` stalls long before that. Three wallets: A (paid by the pre-mined blocks), B and C.
# A pays B through N3, B pays C through N2, and C sees the money through N1; every transfer crosses
# the peer network to the miner and its block crosses back.
#
# Every command is printed before it runs. The nodes stay up until Ctrl-C; their logs and the
# wallets stay in the demo folder, whose path is printed.
#
# TARVEL_DEMO_DIR picks the folder (default: a new one under /tmp); TARVEL_DEMO_PORT_BASE the first
# of the ports (default 39400: peers on base..base+2, JSON-RPC on base+10..base+12, N1's dashboard
# on base+20). TARVEL_BUILD_DIR and TARVEL_BUILD_JOBS work as for scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}
base=${TARVEL_DEMO_PORT_BASE:-39400}
premined=70
first_amount=100000000
second_amount=50000000

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" tarvel tarvel_premine
tarvel=$build_dir/bin/tarvel
work=${TARVEL_DEMO_DIR:-$(mktemp -d /tmp/tarvel-demo.XXXXXX)}
mkdir -p "$work"

declare -A address
# Prints a command as it could be typed once DEMO and the wallets' addresses A, B and C are set as
# the demo prints them, then runs it.
show() {
  local line name
  line="$(basename "$1")$(printf ' %q' "${@:2}")"
  line=${line//"$work"/"\$DEMO"}
  for name in "${!address[@]}"; do line=${line//"${address[$name]}"/"\$$name"}; done
  echo "\$ $line"
}
run() {
  show "$@"
  "$@"
}
echo "DEMO=$work"

pids=()
stop_nodes() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "nodes stopped; demo folder: $work"
}
trap stop_nodes EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

token_file=$work/rpc-token
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$token_file")

p2p() { echo "127.0.0.1:$((base + $1 - 1))"; }
rpc() { echo "127.0.0.1:$((base + 9 + $1))"; }

# Wallets: ringwallet-init prints the ring address on its "address:" line; the secret words are
# not shown.
for name in A B C; do
  show "$tarvel" ringwallet-init -walletdir "$work/wallet-$name"
  out=$("$tarvel" ringwallet-init -walletdir "$work/wallet-$name")
  sed -n 's/^address: //p' <<<"$out" | head -n 1 >"$work/$name.address"
  address[$name]=$(cat "$work/$name.address")
  [ -n "${address[$name]}" ] || { echo "demo: no address for wallet $name" >&2; exit 1; }
  echo "$name=\$(cat \$DEMO/$name.address)    # ${address[$name]:0:24}..., ${#address[$name]} characters"
done

# The chain: $premined blocks, each paying its coinbase mint to A.
run "$build_dir/bin/tarvel_premine" -datadir "$work/node-1" -address "${address[A]}" -blocks "$premined"

# The nodes, each in a session of its own so that Ctrl-C reaches this script, which stops them. None
# dials anything but the others: own seeds, no DNS seeds, no relay gateways, no NAT mapping.
start_node() {
  local n=$1
  shift
  local args=(node -datadir "$work/node-$n" -listen "$(p2p "$n")" -rpc "$(rpc "$n")" -rpc-token-file "$token_file"
    -dnsseeds "," -relay-auto=false -nat-map=false "$@")
  show "$tarvel" "${args[@]}"
  echo "  (in the background, output in \$DEMO/node-$n.log)"
  setsid "$tarvel" "${args[@]}" >"$work/node-$n.log" 2>&1 &
  pids+=($!)
}
# The options of wallet $1 talking to node $2, in the array wallet_args.
node_of() { case $1 in A) echo 3 ;; B) echo 2 ;; C) echo 1 ;; esac; }
set_wallet_args() {
  wallet_args=(-walletdir "$work/wallet-$1" -rpc "http://$(rpc "$(node_of "$1")")" -rpc-token-file "$token_file")
}
# The value of "key": N in a wallet command's status report.
reported() { sed -n "s/^ *\"$1\": \([0-9]*\),\{0,1\}$/\1/p" | head -n 1; }

# Syncs wallet $1 through its node every 2 s until its report's $2 reaches $3 (at most 10 minutes).
sync_until() {
  local wallet=$1 key=$2 want=$3 out="" value
  set_wallet_args "$wallet"
  show "$tarvel" ringwallet-sync "${wallet_args[@]}" -progress=false
  echo "  (again every 2 s until $key >= $want)"
  for _ in $(seq 300); do
    if out=$("$tarvel" ringwallet-sync "${wallet_args[@]}" -progress=false 2>&1); then
      value=$(reported "$key" <<<"$out")
      if [ -n "$value" ] && [ "$value" -ge "$want" ]; then
        echo "  wallet $wallet: $key=$value"
        return 0
      fi
    fi
    sleep 2
  done
  echo "demo: wallet $wallet never reached $key >= $want; last output:" >&2
  echo "$out" >&2
  exit 1
}

# N1 mines on the pre-mined chain, paying A; a block a minute at most, since every block mined
# sooner than the chain's schedule makes the next one harder. N2 follows N1, and once N2 holds the
# chain N3 follows N2. Each wallet reads the whole chain through its own node.
start_node 1 -seeds "$(p2p 2)" -http "127.0.0.1:$((base + 20))" -mine -mine-address "${address[A]}" -mine-every 60s \
  -mine-startup-jitter 0 -mine-tick-jitter 0 -require-peers-for-mining=false -mine-sync-safe=false
echo "N1's dashboard: http://127.0.0.1:$((base + 20))/"
start_node 2 -seeds "$(p2p 1)" -connect "$(p2p 1)"
sync_until B checkpoint_height "$premined"
start_node 3 -seeds "$(p2p 2)" -connect "$(p2p 2)"
sync_until A checkpoint_height "$premined"
sync_until C checkpoint_height "$premined"

set_wallet_args A
run "$tarvel" ringwallet-send "${wallet_args[@]}" -to "${address[B]}" -amount "$first_amount"
sync_until B balance "$first_amount"
set_wallet_args B
run "$tarvel" ringwallet-send "${wallet_args[@]}" -to "${address[C]}" -amount "$second_amount"
sync_until C balance "$second_amount"

# Each wallet reads the chain once more and reports what it holds: A the pre-mined blocks and what
# N1 mined since, less the amount and fee it sent; B and C what they were sent, B less its fee.
for name in A B C; do
  set_wallet_args "$name"
  show "$tarvel" ringwallet-sync "${wallet_args[@]}" -progress=false
  "$tarvel" ringwallet-sync "${wallet_args[@]}" -progress=false | grep -E '^ *"(balance|pending_outgoing)"'
done

echo "A paid B and B paid C. The nodes stay up (logs: $work/node-*.log); Ctrl-C stops them."
wait
