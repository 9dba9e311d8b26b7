#!/usr/bin/env bash
# A merchant's first paid invoice and first payout on one machine, as the README's "Run a merchant
# service" tells it. One node on a chain pre-mined by the end-to-end tests' helper (so the 64 outputs
# a ring needs are there at once) mines a block a minute at most (each block mined sooner than the
# chain's spacing makes the next one harder); `tarvel merchantd` runs on it. The
# operator registers a merchant, its first owner is made with the dashboard password and signs in,
# and the owner makes the API key the rest uses. The shop's ring wallet is attached, a webhook
# receiver that checks signatures (scripts/merchant_webhook_receiver.js under Node.js) is
# registered, a payment intent takes an address of the pool, a customer's ring wallet pays it and
# the scanner's report credits it, and the shop pays the customer out under an idempotency key.
# It ends by printing the verified webhooks and the final states, and stops what it started.
#
# Every command is printed before it runs, with the values the demo made ($DEMO, addresses, ids) by
# name. No secret is ever on a command line: the programs take theirs from files, and curl its
# headers and secret bodies from files too (-H @file, --data @file), each 0600 (the demo runs under
# umask 077) and written by the shell's own printf, which runs no program. Each wallet's 24 words
# are kept in $DEMO/<wallet>.words. TARVEL_DEMO_DIR picks the folder (default: a new one under
# /tmp), which keeps the logs, wallets and secrets; TARVEL_DEMO_PORT_BASE the first of four ports
# (default 39500: the node's peers, its JSON-RPC, merchantd, the webhook receiver).
# TARVEL_BUILD_DIR and TARVEL_BUILD_JOBS work as for scripts/build.sh; with TARVEL_BIN_DIR set to a
# folder of built programs nothing is installed or built. TARVEL_NODE picks the Node.js (default:
# node on PATH).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${TARVEL_DEMO_PORT_BASE:-39500}
node_js=${TARVEL_NODE:-node}
if [ -n "${TARVEL_BIN_DIR:-}" ]; then
  bin=$TARVEL_BIN_DIR
else
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" tarvel tarvel_premine
  bin=${TARVEL_BUILD_DIR:-$root/build}/bin
fi
tarvel=$bin/tarvel
# Every file the demo writes is its user's alone: 0600, folders 0700.
umask 077
work=${TARVEL_DEMO_DIR:-$(mktemp -d /tmp/tarvel-merchant-demo.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

rpc=127.0.0.1:$((base + 1))
service=http://127.0.0.1:$((base + 2))
hook_port=$((base + 3))
intent_amount=250000000   # 2.5 TVL
payout_amount=100000000   # 1 TVL

# Values the printed commands name instead of spelling out ($DEMO, tokens, addresses, ids).
declare -A named=()
name_value() { named[$1]=$2; echo "$1=${3:-$2}"; }
# Prints a command as it could be typed once the named values are set: each argument with the
# values replaced by their names, quoted so that the shell gives it back.
show() {
  local line word name
  line=$(basename "$1")
  for word in "${@:2}"; do
    word=${word//"$work"/"\$DEMO"}
    for name in "${!named[@]}"; do word=${word//"${named[$name]}"/"\$$name"}; done
    if [[ $word =~ ^[][A-Za-z0-9_./:=,@+%-]+$ ]]; then
      line+=" $word"
    elif [[ $word == *\$* ]]; then
      word=${word//\\/\\\\}
      word=${word//\"/\\\"}
      line+=" \"$word\""
    else
      line+=" '${word//\'/\'\\\'\'}'"
    fi
  done
  echo "\$ $line"
}
run() {
  show "$@"
  "$@"
}
# The value at a dotted path ("wallet.id") of the JSON object on stdin; empty when absent.
field() {
  "$node_js" -e 'let t="";process.stdin.on("data",(c)=>t+=c).on("end",()=>{let v=JSON.parse(t);
    for(const k of process.argv[1].split(".")){v=v==null?undefined:v[k];}
    process.stdout.write(v===undefined||v===null?"":typeof v==="object"?JSON.stringify(v):String(v));});' "$1"
}
fail() {
  echo "merchant demo: $*" >&2
  exit 1
}
# curl against merchantd, printed; the answer's body in $DEMO/last-answer.json, its status in
# $status. The third argument names the credential: admin, scanner or key (the header file
# $DEMO/<name>.header), session (the sign-in's cookie), or nothing. A body is sent as JSON, read
# from the file it names when it begins with @.
call() {
  local method=$1 path=$2 auth=$3 body=${4:-}
  local args=(-sS -X "$method" "$service$path")
  case $auth in
    admin | scanner | key) args+=(-H "@$work/$auth.header") ;;
    session) args+=(-b "$work/cookies") ;;
  esac
  if [ -n "$body" ]; then
    args+=(-H 'Content-Type: application/json')
    if [[ $body == @* ]]; then args+=(--data "$body"); else args+=(-d "$body"); fi
  fi
  show curl "${args[@]}" >&2
  status=$(curl -o "$work/last-answer.json" -w '%{http_code}' "${args[@]}")
}
# call, then fails unless the status is $1.
expect_call() {
  local want=$1
  shift
  call "$@"
  [ "$status" = "$want" ] || fail "$1 $2 answered $status, not $want: $(head -c 2000 "$work/last-answer.json")"
  cat "$work/last-answer.json"
}
echo "DEMO=$work"

pids=()
stop_all() {
  trap - INT TERM EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Starts a program in a session of its own (Ctrl-C reaches this script, which stops it), output in
# $DEMO/$1.log.
start() {
  local log=$1
  shift
  show "$@"
  echo "  (in the background, output in \$DEMO/$log.log)"
  setsid "$@" >"$work/$log.log" 2>&1 &
  pids+=($!)
}
# Runs "$@" every second until it succeeds, for at most $limit seconds (default 180).
until_true() {
  local what=$1
  shift
  for _ in $(seq "${limit:-180}"); do
    if "$@"; then return 0; fi
    sleep 1
  done
  fail "gave up waiting for $what"
}

# Secrets, each in a file only this user reads; the operator's two tokens also as curl headers.
for secret in rpc-token admin-token scanner-token dashboard-password data-key; do
  od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$work/$secret"
done
printf 'X-API-Key: %s\n' "$(cat "$work/admin-token")" >"$work/admin.header"
printf 'X-API-Key: %s\n' "$(cat "$work/scanner-token")" >"$work/scanner.header"
echo "secrets: \$DEMO/rpc-token, admin-token, scanner-token, dashboard-password, data-key (0600);"
echo "  curl headers: \$DEMO/admin.header, scanner.header"

echo
echo "== Three ring wallets: the shop's, the invoice address's, and a customer's"
for wallet in shop invoice customer; do
  show "$tarvel" ringwallet-init -walletdir "$work/$wallet"
  out=$("$tarvel" ringwallet-init -walletdir "$work/$wallet")
  address=$(sed -n 's/^address: //p' <<<"$out" | head -n 1)
  [ -n "$address" ] || fail "no address for wallet $wallet"
  echo "$address" >"$work/$wallet.address"
  sed -n 's/^mnemonic: //p' <<<"$out" >"$work/$wallet.words"
  [ -s "$work/$wallet.words" ] || fail "no words for wallet $wallet"
  echo "  its 24 words, the wallet's backup, are in \$DEMO/$wallet.words: keep a copy offline"
  var=$(tr '[:lower:]' '[:upper:]' <<<"$wallet")
  name_value "$var" "$address" "\$(cat \$DEMO/$wallet.address)    # ${address:0:20}..., ${#address} characters"
done

echo
echo "== The chain: 66 blocks paying the customer, 4 paying the shop"
run "$bin/tarvel_premine" -datadir "$work/node" -address "${named[CUSTOMER]}" -blocks 66
run "$bin/tarvel_premine" -datadir "$work/node" -address "${named[SHOP]}" -blocks 4
start node "$tarvel" node -datadir "$work/node" -listen "127.0.0.1:$base" -rpc "$rpc" -rpc-token-file "$work/rpc-token" \
  -dnsseeds "," -relay-auto=false -nat-map=false -mine -mine-address "${named[CUSTOMER]}" -mine-every 60s \
  -mine-startup-jitter 0 -mine-tick-jitter 0 -require-peers-for-mining=false -mine-sync-safe=false
chain_args() { echo -walletdir "$work/$1" -rpc "http://$rpc" -rpc-token-file "$work/rpc-token"; }
wallet_args() { echo $(chain_args "$1") -progress=false; }
synced_to() {  # wallet, height
  local height
  height=$("$tarvel" ringwallet-sync $(wallet_args "$1") 2>/dev/null | sed -n 's/^ *"checkpoint_height": \([0-9]*\),\{0,1\}$/\1/p')
  [ -n "$height" ] && [ "$height" -ge "$2" ]
}
show "$tarvel" ringwallet-sync $(wallet_args customer)
echo "  (again every second until the customer's wallet reads the 70 blocks)"
until_true "the node" synced_to customer 70

echo
echo "== merchantd on the node"
start merchantd "$tarvel" merchantd -http "127.0.0.1:$((base + 2))" -data-dir "$work/merchantd" -rpc "http://$rpc" \
  -rpc-token-file "$work/rpc-token" -admin-token-file "$work/admin-token" -scanner-token-file "$work/scanner-token" \
  -dashboard-password-file "$work/dashboard-password" -data-encryption-key-file "$work/data-key" \
  -webhook-allow-networks 127.0.0.0/8 -background-sync-interval 2s -webhook-interval 1s
answers() { curl -s -o /dev/null "$service/livez"; }
until_true "merchantd" answers

echo
echo "== The first owner: the operator registers the merchant, the dashboard password and its key make the owner"
answer=$(expect_call 201 POST /api/v1/admin/register admin '{"name":"Demo shop"}')
field api_key.plaintext <<<"$answer" >"$work/first-key"
echo "the merchant's first API key: \$DEMO/first-key"
name_value MERCHANT "$(field merchant.id <<<"$answer")"
owner_email=owner@shop.example
owner_password='correct horse battery'
printf '{"dashboard_password":"%s","workspace_api_key":"%s","email":"%s","password":"%s"}' \
  "$(cat "$work/dashboard-password")" "$(cat "$work/first-key")" "$owner_email" "$owner_password" \
  >"$work/bootstrap.json"
echo "the request's body, with the dashboard password and that key: \$DEMO/bootstrap.json"
answer=$(expect_call 201 POST /tarveladmin/bootstrap-owner "" "@$work/bootstrap.json")
echo "owner: $(field user.email <<<"$answer") ($(field user.role <<<"$answer"))"

echo
echo "== Sign in, and make the API key the shop's server uses"
printf '{"email":"%s","password":"%s"}' "$owner_email" "$owner_password" >"$work/login.json"
show curl -sS -c "$work/cookies" -X POST "$service/tarveladmin/login" -H 'Content-Type: application/json' \
  --data "@$work/login.json"
status=$(curl -sS -o "$work/last-answer.json" -w '%{http_code}' -c "$work/cookies" -X POST "$service/tarveladmin/login" \
  -H 'Content-Type: application/json' --data "@$work/login.json")
[ "$status" = 200 ] || fail "sign-in answered $status: $(cat "$work/last-answer.json")"
grep -q tarvel_dashboard_session "$work/cookies" || fail "no session cookie"
echo "the session cookie: \$DEMO/cookies"
scopes=wallet.read,wallet.write,webhook.read,webhook.write,intent.write,transfer.quote,transfer.read,transfer.write
answer=$(expect_call 201 POST /api/v1/security/api-keys session '{"label":"shop server","scopes_csv":"'$scopes'"}')
field api_key <<<"$answer" >"$work/api-key"
printf 'X-API-Key: %s\n' "$(cat "$work/api-key")" >"$work/key.header"
echo "the API key, shown this once: \$DEMO/api-key; its curl header: \$DEMO/key.header"

echo
echo "== The shop's wallet: a record of its address, and its folder where the record says"
answer=$(expect_call 201 POST /api/v1/wallets key \
  '{"label":"Shop","mode":"client_address","address":"'"${named[SHOP]}"'"}')
name_value WALLET "$(field wallet.id <<<"$answer")"
wallet_dir=$(field wallet.wallet_dir <<<"$answer")
echo "wallet_dir: ${wallet_dir//"$work"/\$DEMO}"
run mkdir -p "$(dirname "$wallet_dir")"
run ln -s "$work/shop" "$wallet_dir"
answer=$(expect_call 200 POST "/api/v1/wallets/${named[WALLET]}/sync" key '{}')
echo "shop balance: $(field balance <<<"$answer") base units"

echo
echo "== A webhook endpoint on 127.0.0.1 and its receiver, which checks each signature"
answer=$(expect_call 201 POST /api/v1/webhooks key '{"url":"http://127.0.0.1:'$hook_port'/hooks"}')
field secret <<<"$answer" >"$work/webhook-secret"
echo "webhook secret saved in \$DEMO/webhook-secret (shown once)"
start webhook-receiver "$node_js" "$root/scripts/merchant_webhook_receiver.js" "$hook_port" "$work/webhook-secret" \
  "$work/webhooks.jsonl"
: >"$work/webhooks.jsonl"

echo
echo "== An invoice: the pool gets the invoice wallet's address, a payment intent takes it"
pool='{"merchant_id":"'${named[MERCHANT]}'","wallet_id":"'${named[WALLET]}'","entries":[{"address":"'"${named[INVOICE]}"'","receive_index":1}]}'
expect_call 201 POST /api/v1/admin/address-pool admin "$pool" >/dev/null
echo
answer=$(expect_call 201 POST /api/v1/payment-intents key \
  '{"amount":'$intent_amount',"order_ref":"order-1001"}')
name_value INTENT "$(field id <<<"$answer")"
[ "$(field address <<<"$answer")" = "${named[INVOICE]}" ] || fail "the intent did not take the pool's address"
echo "intent state: $(field state <<<"$answer")"

echo
echo "== The customer pays the invoice; the shop pays a payout"
send=("$tarvel" ringwallet-send $(chain_args customer) -to "${named[INVOICE]}" -amount "$intent_amount")
show "${send[@]}"
"${send[@]}" >"$work/customer-send.txt" || fail "the customer's payment failed: $(cat "$work/customer-send.txt")"
grep -E '^(txid|fee):' "$work/customer-send.txt"
payout='{"wallet_id":"'${named[WALLET]}'","to_address":"'"${named[CUSTOMER]}"'","amount":'$payout_amount',"idempotency_key":"payout-0001"}'
answer=$(expect_call 201 POST /api/v1/transfers key "$payout")
name_value PAYOUT "$(field transfer.id <<<"$answer")"
echo "payout state: $(field transfer.state <<<"$answer")"
echo "  (the same request again is the same payout: nothing is sent twice)"
answer=$(expect_call 201 POST /api/v1/transfers key "$payout")
[ "$(field transfer.id <<<"$answer")" = "${named[PAYOUT]}" ] || fail "the repeated payout made another transfer"

echo
echo "== The scanner: the invoice wallet sees the payment in a block and reports it"
# The wallet's database names each output it received by its global index (gidx) and transaction.
received="SELECT gidx, txid, amount FROM outputs WHERE is_change = 0 ORDER BY gidx"
payment=""
paid() {
  "$tarvel" ringwallet-sync $(wallet_args invoice) >/dev/null 2>&1 || return 1
  payment=$(sqlite3 -separator ' ' "$work/invoice/ringwallet.sqlite" "$received" | head -n 1)
  [ -n "$payment" ]
}
show "$tarvel" ringwallet-sync $(wallet_args invoice)
show sqlite3 -separator ' ' "$work/invoice/ringwallet.sqlite" "$received"
echo "  (both again every second until the payment is there)"
# Each ring transfer fills most of a block, so the payment may wait behind the payout for a block or two
# of real mining, a minute or more each on a busy machine.
limit=900 until_true "the payment in a block" paid
read -r gidx txid amount <<<"$payment"
echo "$gidx $txid $amount"
report='{"receive_address":"'"${named[INVOICE]}"'","txid":"'$txid'","gidx":'$gidx',"amount":'$amount'}'
answer=$(expect_call 200 POST "/api/v1/payment-intents/${named[INTENT]}/scanner-output" scanner "$report")
echo "credited: $(field credited_amount <<<"$answer")"

echo
echo "== The runtime pass confirms the payout once a block holds it; the receiver hears of both"
show curl -sS "$service/api/v1/transfers/${named[PAYOUT]}" -H "@$work/key.header"
echo "  (again every second until its state is confirmed)"
state_of() { curl -sS "$service$1" -H "@$work/key.header" | field "$2"; }
payout_confirmed() { [ "$(state_of "/api/v1/transfers/${named[PAYOUT]}" state)" = confirmed ]; }
limit=900 until_true "the payout's confirmation" payout_confirmed
heard() {
  grep -q '"object_id":"'"${named[INTENT]}"'","state":"confirmed"' "$work/webhooks.jsonl" &&
    grep -q '"object_id":"'"${named[PAYOUT]}"'","state":"confirmed"' "$work/webhooks.jsonl"
}
until_true "the confirmations' webhooks" heard

echo
echo "== Webhooks received (\$DEMO/webhooks.jsonl), each with its event's type from /api/v1/events"
curl -sS "$service/api/v1/events" -H "@$work/key.header" >"$work/events.json"
"$node_js" -e 'const fs=require("fs");const types={};
  for(const e of JSON.parse(fs.readFileSync(process.argv[1],"utf8")))types[e.id]=e.type;
  for(const line of fs.readFileSync(process.argv[2],"utf8").split("\n").filter(Boolean)){const d=JSON.parse(line);
    console.log((d.verified?"verified ":"REFUSED  ")+d.event_id+" "+(types[d.event_id]||"?")+(d.state?" "+d.object_id+" "+d.state:""));}' \
  "$work/events.json" "$work/webhooks.jsonl"
deliveries=$(wc -l <"$work/webhooks.jsonl")
good=$(grep -c '"verified":true' "$work/webhooks.jsonl" || true)
echo
echo "payment intent ${named[INTENT]}: $(state_of "/api/v1/payment-intents/${named[INTENT]}" state)"
echo "payout ${named[PAYOUT]}: $(state_of "/api/v1/transfers/${named[PAYOUT]}" state)"
echo "webhooks verified: $good of $deliveries"
[ "$good" = "$deliveries" ] || fail "a delivery's signature did not verify"
