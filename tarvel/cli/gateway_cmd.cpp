/*
 * Runs a websocket gateway, by default with a full node in the same process, until a stop signal
 * arrives. cmd_gateway settles token and parameters, starts the node and its RPC, binds the
 * gateway's listener, derives the advertised url from it, writes the state file and then serves;
 * the steps build on each other, so their order matters. cmd_relay is the same command with other
 * defaults: it rewrites its options as gateway arguments and passes them on.
 */
#include "tarvel/cli/gateway_cmd.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/cli/gateway_setup.h"
#include "tarvel/cli/helpers.h"
#include "tarvel/cli/node_rpc.h"
#include "tarvel/cli/policy_overrides.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/cli/stop_signals.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/p2p/node.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/relay/gateway.h"
#include "tarvel/relay/gateway_server.h"
#include "tarvel/relay/gateway_urls.h"
#include "tarvel/relay/identity.h"
#include "tarvel/state/chain/genesis_import.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"

namespace tarvel::cli {
namespace {

constexpr auto kAnnounceSkew = std::chrono::seconds(600);

// Option values as typed, shared by both commands. Options the relay does not register keep the
// values given here, so its `node` stays true and its `genesis_url` empty. For registered options
// the defaults come from register_options, not from the zeros here.
struct GatewayOptions {
  std::string net = "mainnet";
  bool node = true;
  std::string datadir, node_listen, seeds, genesis_url;
  std::int64_t minpeers = 32;
  bool auto_genesis = false;
  std::string db_backend, db_sync, db_path;
  std::int64_t db_cache_mb = 512;
  std::string rpc, rpc_token, rpc_token_file, rpc_token_env;
  PolicyOverrides policy;
  std::string listen_host, listen, ws_path;
  std::int64_t listen_port_min = 0, listen_port_max = 0;
  std::int64_t max_streams = 0, max_sess_per_ip = 0, max_sess_per_node = 0, rate_bps_ip = 0, rate_bps_node = 0;
  bool require_auth = true;
  std::string allowlist, denylist;
  std::uint64_t powbits = 0;
  std::string tls_cert, tls_key, advertise, relay_name, gw_broadcast, gateway_state;
};

// Decides which options exist, their help texts and a few defaults. Nothing after the registration
// depends on it.
enum class Flavour { gateway, relay };

// Both commands' options in the gateway's order; the relay has fewer and other help texts.
void register_options(common::FlagSet& f, GatewayOptions& o, Flavour flavour) {
  const bool relay = flavour == Flavour::relay;
  auto text = [relay](const char* gateway_text, const char* relay_text) { return relay ? relay_text : gateway_text; };
  f.string_var(&o.net, "net", "mainnet", "mainnet");
  // The relay has no such switch: relay_to_gateway_args passes -node=true for it.
  if (!relay) f.bool_var(&o.node, "node", true, "also run a full node in this process (recommended)");
  f.string_var(&o.datadir, "datadir", relay ? "./relaydata" : "./gatewaydata",
               text("data dir for the embedded node", "data dir"));
  f.string_var(&o.node_listen, "node-listen", "0.0.0.0:28444", "embedded node listen addr");
  f.int_var(&o.minpeers, "minpeers", 32, text("minimum peer pool for embedded node", "minimum embedded-node peer pool"));
  f.string_var(&o.seeds, "seeds", "", "override seeds (comma-separated host[:port])");
  if (!relay) {
    f.string_var(&o.genesis_url, "genesis-url", "",
                 "comma-separated genesis JSON urls to try when local genesis is missing");
    f.bool_var(&o.auto_genesis, "auto-genesis", false, "if genesis is missing, try genesis-url then stop with setup UI");
  }
  f.string_var(&o.db_backend, "db-backend", "lsm", "embedded node store back end: lsm or filekv");
  f.int_var(&o.db_cache_mb, "db-cache-mb", 512, "embedded node lsm block cache size in MiB");
  f.string_var(&o.db_sync, "db-sync", "safe",
               text("embedded node lsm sync mode: safe|normal|fast", "embedded node lsm sync mode: safe, normal or fast"));
  f.string_var(&o.db_path, "db-path", "", "override embedded node db path (advanced)");
  // An empty address means no RPC server, which is the gateway's default. The relay serves RPC on
  // loopback unless -rpc is set to an empty value.
  f.string_var(&o.rpc, "rpc", relay ? "127.0.0.1:28555" : "",
               text("optional JSON-RPC addr for embedded node (default disabled)", "optional JSON-RPC addr for embedded node"));
  f.string_var(&o.rpc_token, "rpc-token", "", "RPC auth token; if empty, RPC is read-only and loopback-only");
  // The relay lacks these two options, yet its run goes through cmd_gateway, where -rpc-token-env
  // keeps its default. A relay without -rpc-token can therefore still take its token from that
  // environment variable.
  if (!relay) {
    f.string_var(&o.rpc_token_file, "rpc-token-file", "", "read RPC token from file");
    f.string_var(&o.rpc_token_env, "rpc-token-env", "TARVEL_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");
  }
  f.uint64_var(&o.policy.verify_budget_max, "verifybudgetmax", 0,
               text("override VerifyBudgetMax for embedded node (policy; 0 uses network default)",
                    "override VerifyBudgetMax (policy)"));
  f.uint64_var(&o.policy.verify_budget_refill, "verifybudgetrefill", 0,
               text("override VerifyBudgetRefillPerS for embedded node (policy; 0 uses derived/default)",
                    "override VerifyBudgetRefillPerS (policy)"));
  f.uint64_var(&o.policy.ring_quota_pct, "ringquotapct", 0,
               text("override RingQuotaPct for embedded node (policy; 0 uses network default)", "override RingQuotaPct (policy)"));
  f.uint64_var(&o.policy.ring_cost_base, "ringcostbase", 0,
               text("override RingVerifyCostBase for embedded node (policy; 0 uses network default)",
                    "override RingVerifyCostBase (policy)"));
  f.uint64_var(&o.policy.ring_cost_unit, "ringcostunit", 0,
               text("override RingVerifyCostPerMember for embedded node (policy; 0 uses network default)",
                    "override RingVerifyCostPerMember (policy)"));
  f.string_var(&o.listen_host, "listen-host", "0.0.0.0", "gateway bind host for auto-picked listen ports");
  f.int_var(&o.listen_port_min, "listen-port-min", relay::kDefaultRelayPortMin, "min port for auto-picked gateway listen");
  f.int_var(&o.listen_port_max, "listen-port-max", relay::kDefaultRelayPortMax, "max port for auto-picked gateway listen");
  f.string_var(&o.listen, "listen", "",
               text("gateway listen addr (optional; if empty, auto-pick first free port in -listen-port-min..max)",
                    "gateway listen addr (optional; if empty, auto-pick first free port)"));
  f.string_var(&o.ws_path, "ws-path", "/ws", "websocket path");
  f.int_var(&o.max_streams, "max-streams", 64, "max streams per session");
  f.int_var(&o.max_sess_per_ip, "max-sess-per-ip", 16, "max concurrent sessions per IP");
  f.int_var(&o.max_sess_per_node, "max-sess-per-node", 2, "max concurrent sessions per node");
  f.int_var(&o.rate_bps_ip, "rate-bps-ip", 2097152, "approx bytes/sec per IP");
  f.int_var(&o.rate_bps_node, "rate-bps-node", 1048576, "approx bytes/sec per node");
  f.bool_var(&o.require_auth, "require-auth", true,
             text("require Dilithium2 signed ticket (recommended)", "require Dilithium2 signed ticket"));
  f.string_var(&o.allowlist, "allowlist", "", text("optional allowlist file (hex nodeID per line)", "optional allowlist file"));
  f.string_var(&o.denylist, "denylist", "", text("optional denylist file (hex nodeID per line)", "optional denylist file"));
  f.uint64_var(&o.powbits, "powbits", 0,
               text("optional PoW ticket difficulty (leading zero bits)", "optional PoW ticket difficulty"));
  f.string_var(&o.tls_cert, "tls-cert", "", "optional TLS cert pem");
  f.string_var(&o.tls_key, "tls-key", "", "optional TLS key pem");
  f.string_var(&o.advertise, "advertise", "",
               text("optional advertised ws/wss url for this gateway (legacy single-url announce)",
                    "optional advertised ws/wss url for this relay gateway"));
  f.string_var(&o.relay_name, "relay-name", "",
               text("optional display name for this gateway; used when auto-generating signed gateway map broadcasts",
                    "optional display name for auto-published gateway map entry"));
  f.string_var(&o.gw_broadcast, "gw-broadcast", "",
               text("signed gateway map broadcast: name=host pairs (comma-separated); empty means auto-self broadcast "
                    "from advertise/listen host",
                    "signed gateway map broadcast: name=host pairs (comma-separated); empty means auto-self"));
  f.string_var(&o.gateway_state, "gateway-state", "",
               text("optional path to write gateway listen/advertise state as JSON (defaults to datadir/gateway_state.json)",
                    "optional path to write gateway listen/advertise state JSON"));
}

template <typename... Args>
void say(std::ostream& stream, fmt::format_string<Args...> format, Args&&... args) {
  // Flushed line by line, because the command may then sleep for a long time and a reader of its
  // log should see the last message.
  stream << fmt::format(format, std::forward<Args>(args)...) << '\n';
  stream.flush();
}

// The command's stop on a start-up failure: the text on standard error, status 2.
int stop_with(const CommandIo& io, const common::Error& error) {
  say(io.err, "{}", error);
  return 2;
}

// The embedded node with its store, pools and RPC server. stop() takes them down in the reverse
// order of start, each joined, then closes the store.
struct EmbeddedNode {
  // Declared first and so destroyed last: the ring pool and the node are given plain pointers to
  // the parameters, chain and database in here.
  OpenedChain opened;
  std::unique_ptr<mempool::Mempool> transparent_pool;
  std::unique_ptr<mempool::MempoolV21> ring_pool;
  RunningNode running;

  // A normal exit runs this twice, once from cmd_gateway and once from the destructor, so the
  // steps have to bear a repeat. They also have to bear a node that was not started, as with
  // -node=false.
  void stop() {
    running.stop();
    ring_pool.reset();
    transparent_pool.reset();
    opened.close();
  }
  // Covers the early returns of cmd_gateway, for example when the node runs but the gateway's port
  // cannot be bound.
  ~EmbeddedNode() { stop(); }
};

// Fills `out` step by step. On an error the parts already made stay in `out`, whose destructor
// takes them down. `out` must not move afterwards, as the pool and the node point into it.
common::Status start_embedded_node(const GatewayOptions& o, const params::ChainParams& params,
                                   const params::EnvLookup& env, EmbeddedNode& out) {
  const StoreOptions store{.net = o.net, .datadir = o.datadir, .backend = o.db_backend, .cache_mb = o.db_cache_mb,
                           .sync = o.db_sync, .db_path = o.db_path};
  auto opened = open_chain(store, env);
  if (!opened) return std::unexpected(opened.error().error);
  out.opened = std::move(*opened);
  // The chain judges by the overridden parameters, as the node does.
  out.opened.params = params;
  // open_chain made this chain before the overrides were put in. It is released before the second
  // one is opened, so that two chains do not share the database.
  out.opened.chain.reset();
  auto chain = chain::Chain::open(*out.opened.db, out.opened.params);
  if (!chain) return std::unexpected(chain.error());
  out.opened.chain = std::move(*chain);

  auto present = chain::ensure_genesis(out.opened.params, *out.opened.chain, o.datadir, split_csv(o.genesis_url));
  if (!present) return std::unexpected(present.error());
  // A missing genesis is reported as success with the value false, apart from real errors, so both
  // results have to be tested.
  if (!*present) return common::fail("genesis missing; provide -genesis-url or run init");

  out.transparent_pool = std::make_unique<mempool::Mempool>();
  mempool::MempoolV21Config ring_config;
  ring_config.params = &out.opened.params;
  ring_config.chain_state = &out.opened.chain->ring_state();
  // The node below gets the same model, so pool and node work from one set of costs.
  ring_config.backend = &murokconsensus::cost_model();
  out.ring_pool = std::make_unique<mempool::MempoolV21>(ring_config);
  const p2p::NodeServices services{.db = out.opened.db.get(),
                                   .chain = out.opened.chain.get(),
                                   .tx_pool = out.transparent_pool.get(),
                                   .ring_pool = out.ring_pool.get(),
                                   .backend = &murokconsensus::cost_model()};
  out.running.node = std::make_unique<p2p::Node>(out.opened.params, services, o.node_listen, "",
                                                 static_cast<int>(o.minpeers), split_csv(o.seeds));
  return out.running.node->start();
}

// The gateway's configuration from the options, with an identity when one loads or can be made.
common::Result<relay::GatewayConfig> gateway_config(const GatewayOptions& o, const params::ChainParams& params,
                                                    const std::string& advertise_url) {
  relay::GatewayConfig config = relay::gateway_command_defaults(params.magic);
  // A missing identity is no error. The gateway then starts without the advertised url and the
  // broadcast map, so -advertise and -gw-broadcast do not reach its configuration.
  if (auto identity = relay::load_or_create_gateway_identity(o.datadir, params.net)) {
    config.gateway_ident = std::make_shared<const relay::GatewayIdentity>(std::move(*identity));
    config.advertise_url = advertise_url;
    config.announce_skew = kAnnounceSkew;
    config.broadcast_map = parse_gateway_map_pairs(o.gw_broadcast);
    // Without pairs the gateway announces itself. With an advertised host `alpha` and -relay-name
    // `North` the map gets the one entry North for alpha; without a relay name, one is made from
    // the host and the machine's name. An url without a host leaves the map empty.
    if (config.broadcast_map.empty()) {
      const std::string host = relay::url_hostname(advertise_url);
      std::string name(common::trim_space(o.relay_name));
      if (name.empty()) name = default_relay_name(host, machine_host_name());
      if (!host.empty()) config.broadcast_map.push_back({name, host, 0});
    }
  }
  config.max_streams = static_cast<int>(o.max_streams);
  config.max_sessions_per_ip = static_cast<int>(o.max_sess_per_ip);
  config.max_sessions_per_node = static_cast<int>(o.max_sess_per_node);
  config.bytes_per_sec_per_ip = o.rate_bps_ip;
  config.bytes_per_sec_per_node = o.rate_bps_node;
  config.require_auth = o.require_auth;
  config.pow_bits = static_cast<std::uint8_t>(o.powbits);
  // One of the two files is enough to load the lists. If loading fails the start fails, since
  // running on would mean ignoring a list the operator asked for.
  if (!o.allowlist.empty() || !o.denylist.empty()) {
    auto acl = relay::load_acl(o.allowlist, o.denylist);
    if (!acl) return std::unexpected(acl.error());
    config.acl = std::move(*acl);
  }
  return config;
}

// Sleeps until a stop is requested, or returns at once if it already was. The predicate is
// constantly false, so a spurious wake-up does not end the wait. condition_variable_any is used
// because std::condition_variable has no wait that takes a stop token.
void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, stop, [] { return false; });
}

}  // namespace

// Returns 0 after a requested stop, 1 when the RPC token cannot be resolved, 2 when a later
// start-up step fails, and otherwise the status that parse_flags gave.
int cmd_gateway(std::span<const std::string> args, const CommandIo& io) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  StopSignals signals;
  const params::EnvLookup env = params::process_env();
  GatewayOptions o;
  common::FlagSet flags("gateway");
  flags.set_help_order(common::FlagSet::HelpOrder::declared);
  register_options(flags, o, Flavour::gateway);
  if (auto status = parse_flags(flags, args, io)) return *status;

  // Resolved before a store is opened or a port bound, and even when no RPC is wanted, so a
  // failure here ends the command in either case. Its message goes to standard output, unlike
  // those of stop_with.
  auto token = resolve_secret_flag(o.rpc_token, o.rpc_token_file, o.rpc_token_env, env);
  if (!token) {
    say(io.out, "gateway rpc token error: {}", token.error());
    return 1;
  }
  auto params = params::active(env);
  if (!params) return stop_with(io, params.error());
  // Changes the parameters in place before anything starts, so the node's chain is opened with the
  // overridden values.
  if (auto applied = apply_policy_overrides(o.policy, *params); !applied) return stop_with(io, applied.error());

  // Declared ahead of the gateway and its server, so it is destroyed after them. With -node=false
  // it stays empty.
  EmbeddedNode embedded;
  if (o.node) {
    if (auto started = start_embedded_node(o, *params, env, embedded); !started) return stop_with(io, started.error());
    say(io.out, "embedded node started net={} listen={} minpeers={} db={}", params->net, o.node_listen, o.minpeers,
        embedded.opened.db_path.string());
    // RPC belongs to the embedded node: with -node=false the -rpc option has no effect. A value of
    // blanks counts as empty.
    if (!common::trim_space(o.rpc).empty()) {
      embedded.running.make_rpc(*embedded.opened.chain, *embedded.transparent_pool, *embedded.ring_pool,
                                {.addr = o.rpc, .token = std::string(secret_text(*token))});
      if (auto started = embedded.running.rpc->start(); !started) return stop_with(io, started.error());
      if (embedded.running.rpc->read_only()) {
        say(io.out, "rpc started addr={} mode=read-only (set -rpc-token to enable auth)", o.rpc);
      } else {
        say(io.out, "rpc started addr={} mode=auth-required", o.rpc);
      }
    }
  }

  // One flag for the listener, the advertised url and the log line, so the three agree. It takes
  // both files to set it.
  const bool tls = !o.tls_cert.empty() && !o.tls_key.empty();
  const common::net::TlsServerFiles tls_files{o.tls_cert, o.tls_key};
  PickedListener picked;
  // An explicit address is tried alone. If it cannot be bound the command stops and does not fall
  // back on the port range.
  if (const std::string listen(common::trim_space(o.listen)); !listen.empty()) {
    auto listener = common::net::Listener::listen(listen, tls ? &tls_files : nullptr);
    if (!listener) return stop_with(io, listener.error());
    picked = {std::move(*listener), listen};
  } else {
    // Yields a listener that is already bound, not just a port number, so no other process can
    // take the port before the server starts.
    auto found = pick_first_free(o.listen_host, o.listen_port_min, o.listen_port_max, tls ? &tls_files : nullptr);
    if (!found) return stop_with(io, found.error());
    picked = std::move(*found);
  }

  std::string advertise(common::trim_space(o.advertise));
  // Has to follow the binding, because the port may have been picked just now: if 9000 is busy and
  // 9001 is free, the url must name 9001.
  if (advertise.empty()) advertise = advertised_url(tls, o.listen_host, picked.address, o.ws_path, first_non_loopback_ip());
  auto config = gateway_config(o, *params, advertise);
  if (!config) return stop_with(io, config.error());

  const std::string state_option(common::trim_space(o.gateway_state));
  // A given path is taken as it stands, so a relative one is resolved against the working
  // directory and not the data directory.
  const std::filesystem::path state_path =
      state_option.empty() ? std::filesystem::path(o.datadir) / "gateway_state.json" : std::filesystem::path(state_option);
  // Written once the listener is bound but before the server starts, so the file's presence does
  // not show that the gateway is serving. No result is tested here, and the stop below leaves the
  // file in place.
  write_gateway_state(state_path,
                      {.listen_addr = picked.address,
                       .advertise_url = advertise,
                       .ws_path = std::string(common::trim_space(o.ws_path)),
                       .started_at = common::real_clock().now().local()},
                      io.out);

  // The server is started on a reference to this object, so the gateway is declared first and
  // outlives it.
  relay::Gateway gateway(std::move(*config));
  auto server = relay::GatewayServer::start(gateway, std::move(picked.listener), o.ws_path);
  if (!server) return stop_with(io, server.error());
  say(io.out, "gateway started net={} listen={} path={} tls={} advertise={}", params->net, picked.address, o.ws_path,
      common::format_bool(tls), advertise);

  // The calling thread sleeps here for as long as the gateway serves. Afterwards the server goes
  // down first, then the node.
  wait_for_stop(signals.token());
  (*server)->stop();
  // The destructor would do this too; calling it here makes the last message appear after the node
  // is down and its store closed.
  embedded.stop();
  say(io.out, "gateway stopped");
  return 0;
}

// Parses the relay's options and writes them out again as a gateway command line. Values are
// passed even when they are defaults, because the two commands differ: left out, -datadir would
// become the gateway's directory. When parse_flags gives a status, it is returned with no
// arguments.
RelayArguments relay_to_gateway_args(std::span<const std::string> args, const CommandIo& io) {
  GatewayOptions o;
  common::FlagSet flags("relay");
  flags.set_help_order(common::FlagSet::HelpOrder::declared);
  register_options(flags, o, Flavour::relay);
  if (auto status = parse_flags(flags, args, io)) return {{}, status};

  std::vector<std::string> words{"-node=true"};
  // Name and value become two separate words, so a value that is empty or holds spaces needs no
  // quoting.
  auto pair = [&words](const char* name, std::string value) {
    words.emplace_back(name);
    words.push_back(std::move(value));
  };
  pair("-net", o.net);
  pair("-datadir", o.datadir);
  pair("-node-listen", o.node_listen);
  pair("-listen-host", o.listen_host);
  pair("-listen-port-min", std::to_string(o.listen_port_min));
  pair("-listen-port-max", std::to_string(o.listen_port_max));
  pair("-ws-path", o.ws_path);
  pair("-minpeers", std::to_string(o.minpeers));
  pair("-db-backend", o.db_backend);
  pair("-db-cache-mb", std::to_string(o.db_cache_mb));
  pair("-db-sync", o.db_sync);
  pair("-rpc", o.rpc);
  pair("-rpc-token", o.rpc_token);
  pair("-max-streams", std::to_string(o.max_streams));
  pair("-max-sess-per-ip", std::to_string(o.max_sess_per_ip));
  pair("-max-sess-per-node", std::to_string(o.max_sess_per_node));
  pair("-rate-bps-ip", std::to_string(o.rate_bps_ip));
  pair("-rate-bps-node", std::to_string(o.rate_bps_node));
  // A boolean option can stand alone, so its value is joined to it with `=`; a separate word would
  // not be read as its value.
  words.push_back(std::string("-require-auth=") + std::string(common::format_bool(o.require_auth)));
  pair("-powbits", std::to_string(o.powbits));
  // These default to empty in both commands, so leaving out blank ones changes nothing. Blanks
  // matter just for this test: a value that passes is handed on untrimmed.
  const std::pair<const char*, const std::string*> texts[] = {
      {"-listen", &o.listen},         {"-seeds", &o.seeds},           {"-db-path", &o.db_path},
      {"-advertise", &o.advertise},   {"-relay-name", &o.relay_name}, {"-gw-broadcast", &o.gw_broadcast},
      {"-gateway-state", &o.gateway_state}, {"-allowlist", &o.allowlist}, {"-denylist", &o.denylist},
      {"-tls-cert", &o.tls_cert},     {"-tls-key", &o.tls_key}};
  for (const auto& [name, value] : texts) {
    if (!common::trim_space(*value).empty()) pair(name, *value);
  }
  const std::pair<const char*, std::uint64_t> numbers[] = {{"-verifybudgetmax", o.policy.verify_budget_max},
                                                           {"-verifybudgetrefill", o.policy.verify_budget_refill},
                                                           {"-ringquotapct", o.policy.ring_quota_pct},
                                                           {"-ringcostbase", o.policy.ring_cost_base},
                                                           {"-ringcostunit", o.policy.ring_cost_unit}};
  // Zero means no override in both commands, so zeros are dropped. With a ring quota of 20 and the
  // rest at 0, the loop adds the two words -ringquotapct and 20.
  for (const auto& [name, value] : numbers) {
    if (value != 0) pair(name, std::to_string(value));
  }
  return {std::move(words), std::nullopt};
}

// The options are parsed twice, here as the relay's and in cmd_gateway as the gateway's. No thread
// is started in between, which cmd_gateway relies on when it blocks the signals.
int cmd_relay(std::span<const std::string> args, const CommandIo& io) {
  RelayArguments relay = relay_to_gateway_args(args, io);
  // A status means that parsing has already ended the command; the argument list is empty then and
  // must not be run, as it would start a gateway on default options.
  if (relay.status) return *relay.status;
  return cmd_gateway(relay.gateway_args, io);
}

}  // namespace tarvel::cli
