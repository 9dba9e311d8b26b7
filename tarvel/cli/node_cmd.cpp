#include "tarvel/cli/node_cmd.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/hex.h"
#include "common/net.h"
#include "common/strings.h"
#include "tarvel/cli/helpers.h"
#include "tarvel/cli/node_options.h"
#include "tarvel/cli/node_rpc.h"
#include "tarvel/cli/policy_overrides.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/cli/stop_signals.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/node/config/config.h"
#include "tarvel/node/dashboard/dashboard.h"
#include "tarvel/node/gateways/node_gateways.h"
#include "tarvel/node/metrics/metrics.h"
#include "tarvel/node/metrics/server.h"
#include "tarvel/node/mining/node_miner.h"
#include "tarvel/node/ops/disk_free.h"
#include "tarvel/node/ops/prune_watchdog.h"
#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"
#include "tarvel/node/tunnel/tunnel.h"
#include "tarvel/p2p/nat.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/seed_manifest_source.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/relay/identity.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/genesis_import.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"
#include "tarvel/state/mempool/waiting_count.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/store/db.h"
#include "tarvel/wallet/send/coinbase_mint_builder.h"

namespace tarvel::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusEvery = 1min;
constexpr auto kGaugeEvery = 1s;
constexpr auto kConnectRetryEvery = 2s;
constexpr auto kGenesisWaitEvery = 5s;
constexpr int kMaxBindAttempts = 100;

// Every line goes out whole and at once, so that a reader of a pipe sees it when it happens.
template <typename... Args>
void say(std::ostream& stream, fmt::format_string<Args...> format, Args&&... args) {
  stream << fmt::format(format, std::forward<Args>(args)...) << '\n';
  stream.flush();
}

// ---- what the running node is made of ----

// One start attempt's node, its RPC server, seed manifests, port mapping and gateway links;
// destroying it stops them all (the RPC listener and its requests, the gateway links and relayed
// peers, the node's listener and tasks), so that a retry can bind the same addresses.
struct Running : RunningNode {
  std::unique_ptr<p2p::SeedManifestSource> manifest;  // read by the node's maintenance, so it outlives the node
  std::unique_ptr<p2p::NatMapper> nat;
  std::unique_ptr<gateways::NodeGateways> gateways;

  void stop() {
    if (rpc) rpc->stop();
    if (gateways) gateways->stop();
    if (nat) nat->stop();
    gateways.reset();
    nat.reset();
    RunningNode::stop();
    manifest.reset();
  }
  ~Running() { stop(); }
};

struct StartInputs {
  params::ChainParams& params;
  store::DB& db;
  chain::Chain& chain;
  mempool::Mempool& transparent_pool;
  mempool::MempoolV21& ring_pool;
  const NodeOptions& options;
  const std::vector<std::string>& seeds;
  const std::string& rpc_token;
  common::Clock& clock;
  common::Logger& relay_log;
};

// Signed seed manifests as the operator configured them, consulted by outbound maintenance after
// the address book; none without a URL.
std::unique_ptr<p2p::SeedManifestSource> start_seed_manifests(p2p::Node& node, const NodeOptions& o,
                                                              const params::ChainParams& params,
                                                              common::Clock& clock) {
  const std::vector<std::string> urls = split_csv(o.seed_manifest_url);
  if (urls.empty()) return nullptr;
  auto source = std::make_unique<p2p::SeedManifestSource>(params.net, std::to_string(params.default_port), clock);
  source->configure(urls, split_csv(o.seed_manifest_pubkey), o.datadir);
  node.settings().manifest_seeds = [raw = source.get()] { return raw->refresh(); };
  return source;
}

// Best-effort forwarding of the listening port by the router; the external address it obtains
// counts as the node's own, so the node never dials itself there.
std::unique_ptr<p2p::NatMapper> start_nat_mapping(p2p::Node& node, const std::string& datadir,
                                                  const std::string& network) {
  auto mapper = std::make_unique<p2p::NatMapper>(p2p::NatMapper::Options{
      .listen_address = node.listen_address().value_or(""),
      .cache_path = p2p::NatMapper::cache_path_for(datadir, network),
      .on_external_address = [&node](const std::string& address) { node.remember_self_addr(address); }});
  mapper->start();
  return mapper;
}

// The gateway side of the node as its options ask: the URLs given, or else discovery over the
// bootstrap hosts and the port range. Certificate checks of "wss" gateways always stay on.
gateways::NodeGatewaySettings gateway_settings(const NodeOptions& o, const params::ChainParams& params) {
  const auto port = [](std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, -1, 65536)); };
  return {.datadir = o.datadir,
          .network = params.net,
          .magic = params.magic,
          .urls = split_csv(o.relay),
          .bootstrap_hosts = split_csv(o.relay_bootstrap),
          .ports = {.min = port(o.relay_port_min), .max = port(o.relay_port_max)},
          .prefer_default_port = o.relay_prefer_443,
          .probe = {}};
}

common::Status start_attempt(const StartInputs& in, Running& out, std::ostream& err) {
  const NodeOptions& o = in.options;
  const p2p::NodeServices services{.db = &in.db,
                                   .chain = &in.chain,
                                   .tx_pool = &in.transparent_pool,
                                   .ring_pool = &in.ring_pool,
                                   .backend = &murokconsensus::cost_model()};
  out.node = std::make_unique<p2p::Node>(in.params, services, o.listen, o.connect, static_cast<int>(o.minpeers),
                                         in.seeds);
  apply_peer_sync_options(o, out.node->settings());
  out.manifest = start_seed_manifests(*out.node, o, in.params, in.clock);
  std::shared_ptr<const relay::Identity> identity;
  if (auto loaded = relay::load_or_create_identity(o.datadir, in.params.net)) {
    identity = std::make_shared<const relay::Identity>(std::move(*loaded));
  } else {
    say(err, "relay identity unavailable: {}", loaded.error());
  }
  if (auto started = out.node->start(); !started) return started;
  if (o.nat_map) out.nat = start_nat_mapping(*out.node, o.datadir, in.params.net);
  // Discovery runs once the identity and the operator's gateway settings are in place, so that its
  // probes speak as this node and the URLs it finds are the ones the links dial.
  out.gateways = gateways::NodeGateways::start(*out.node, std::move(identity), gateway_settings(o, in.params), in.clock,
                                               in.relay_log);
  if (!common::trim_space(o.rpc).empty()) {
    out.make_rpc(in.chain, in.transparent_pool, in.ring_pool, {.addr = o.rpc, .token = in.rpc_token});
    if (auto started = out.rpc->start(); !started) return started;
  }
  return {};
}

std::int64_t chain_height(const chain::Chain& chain) {
  auto tip = chain.read()->tip();
  return tip && *tip ? (*tip)->height : -1;
}

void store_gauges(metrics::Cells& cells, p2p::Node& node, const chain::Chain& chain, const mempool::Mempool& pool) {
  using metrics::Series;
  cells.set(Series::kP2pPeerCount, static_cast<std::int64_t>(node.peer_count()));
  const p2p::HardBanStats bans = node.hard_ban_stats();
  cells.set(Series::kP2pHardBansTotal, static_cast<std::int64_t>(bans.bans_recorded));
  cells.set(Series::kP2pHardBanRejectsTotal, static_cast<std::int64_t>(bans.rejects));
  cells.set(Series::kP2pHardBanActiveIps, static_cast<std::int64_t>(bans.banned_ips));
  cells.set(Series::kP2pHardBanActiveCidr24, static_cast<std::int64_t>(bans.banned_ranges));
  const p2p::AddrStats addr = node.addr_stats();
  cells.set(Series::kP2pGetAddrSentTotal, static_cast<std::int64_t>(addr.getaddr_sent));
  cells.set(Series::kP2pGetAddrServedTotal, static_cast<std::int64_t>(addr.getaddr_served));
  cells.set(Series::kP2pAddrReceivedTotal, static_cast<std::int64_t>(addr.received));
  cells.set(Series::kP2pAddrSentTotal, static_cast<std::int64_t>(addr.sent));
  cells.set(Series::kP2pAddrStoredTotal, static_cast<std::int64_t>(addr.stored));
  cells.set(Series::kP2pAddrDroppedTotal, static_cast<std::int64_t>(addr.dropped));
  cells.set(Series::kChainHeight, chain_height(chain));
  const mempool::TransparentPoolStats stats = pool.stats();
  cells.set(Series::kMempoolTxs, static_cast<std::int64_t>(stats.txs));
  cells.set(Series::kMempoolBytes, static_cast<std::int64_t>(stats.bytes));
  cells.set(Series::kMempoolEvictedTotal, static_cast<std::int64_t>(stats.evicted_total));
  cells.set(Series::kMempoolRejectedLowFeeTotal, static_cast<std::int64_t>(stats.rejected_lowfee_total));
  const p2p::TxRateLimitStats limits = node.tx_rate_limit_stats();
  cells.set(Series::kP2pTxRateLimitDropsTotal, static_cast<std::int64_t>(limits.drops));
  cells.set(Series::kP2pTxRateLimitActivePeers, static_cast<std::int64_t>(limits.limited_peers));
}

// A log sink that writes each line whole to `stream` and flushes it.
common::LogSink line_sink(std::ostream& stream) {
  return [&stream](std::string_view line) { stream << line << std::flush; };
}

// The status line's words while the native state waits for a block's ring payload: how far it
// reaches and the first block it waits for; nothing otherwise.
std::string native_wait_words(const chainstate::NativeProgress& progress) {
  if (!progress.gap) return {};
  return fmt::format(" native_height={} missing_height={} missing_block={}", progress.height, progress.gap->height,
                     common::to_hex(progress.gap->block));
}

// The status line's word for the sync state: a node without peers has nothing to sync against.
std::string status_sync_word(std::size_t peers, const p2p::SyncStatus& sync) {
  return peers == 0 ? "waiting-for-peers" : sync.state;
}

// The watchdog over the store's volume; `chain` prunes under its own writer lock.
std::unique_ptr<ops::PruneWatchdog> start_prune_watchdog(const NodeOptions& o, const std::string& store_path,
                                                         chain::Chain& chain, common::Clock& clock,
                                                         common::Logger& out) {
  auto watchdog = std::make_unique<ops::PruneWatchdog>(
      ops::PruneWatchdogSettings{.store_path = store_path,
                                 .keep = o.prune_keep,
                                 .min_free_gb = o.prune_min_free_gb,
                                 .check_every = o.prune_check_every,
                                 .min_interval = o.prune_min_interval},
      [&chain](std::int64_t keep) { return chain.prune_now(/*enabled=*/true, keep); }, ops::disk_free_bytes, clock,
      out);
  watchdog->start();
  return watchdog;
}

// Refusals of options this build cannot honour, checked before anything is opened.
std::optional<std::string> refused_option(const NodeOptions& o) {
  if (o.prune_check_every <= common::Duration::zero()) {
    return fmt::format("invalid -prune-check-every: {} (must be above 0)", common::format_duration(o.prune_check_every));
  }
  if (o.verify_threads < 0 || o.verify_threads > kMaxVerifyThreads) {
    return fmt::format("invalid -verify-threads: {} (must be 0..{})", o.verify_threads, kMaxVerifyThreads);
  }
  if (o.tunnel_expose_http) return "-tunnel-expose-http is refused: the node dashboard has no login";
  if (!common::trim_space(o.http).empty()) {
    if (auto allowed = dashboard::check_dashboard_listen(o.http, o.http_public); !allowed) return allowed.error().message();
  }
  return std::nullopt;
}

void apply_checkpoints(const NodeOptions& o, params::ChainParams& params, std::ostream& out) {
  std::int64_t height = 0;
  if (!o.checkpoint) {
    params.checkpoints = params::CheckpointMap{};
    params.assume_valid = false;
  } else {
    if (!params.checkpoints) params.checkpoints = params::CheckpointMap{};
    params.assume_valid = false;
    if (o.assumevalid && params.checkpoints->empty()) {
      say(out, "[WARN] -assumevalid requested but no checkpoints configured; disabling assumevalid");
    } else if (o.assumevalid) {
      params.assume_valid = true;
      height = o.assumevalid_height >= 0 ? o.assumevalid_height : std::max<std::int64_t>(0, params.checkpoints->rbegin()->first);
    }
  }
  params.assume_valid_height = height;
}

// 0, or the exit status of a refused override.
int apply_policy_overrides(const NodeOptions& o, params::ChainParams& params, std::ostream& out) {
  const PolicyOverrides overrides{.verify_budget_max = o.verifybudgetmax,
                                  .verify_budget_refill = o.verifybudgetrefill,
                                  .ring_quota_pct = o.ringquotapct,
                                  .ring_cost_base = o.ringcostbase,
                                  .ring_cost_unit = o.ringcostunit};
  if (!cli::apply_policy_overrides(overrides, params)) {
    say(out, "invalid -ringquotapct: {} (must be 0..100)", o.ringquotapct);
    return 1;
  }
  return 0;
}

// ---- prepare: the options, the configuration and the chain parameters ----

// What the node runs with, settled before anything is opened or started.
struct NodeSetup {
  NodeOptions options;
  std::string rpc_token;
  params::ChainParams params;
};

// The chain parameters as the configuration and the options adjust them; 0, or the exit status
// of a refusal.
int adjust_params(const config::Config& config, const NodeOptions& o, params::ChainParams& params, std::ostream& out) {
  if (config.mempool.max_bytes != 0) params.max_mempool_bytes = config.mempool.max_bytes;
  if (config.p2p.tx_rate_limit_per_s > 0) {
    params.peer_tx_rate_limit_per_s = static_cast<std::uint32_t>(config.p2p.tx_rate_limit_per_s);
  }
  if (auto valid = params::validate_checkpoints(&params); !valid) {
    say(out, "params checkpoints invalid: {}", valid.error());
    return 1;
  }
  if (config.p2p.tx_rate_burst >= 1) params.peer_tx_rate_burst = static_cast<std::uint32_t>(config.p2p.tx_rate_burst);
  if (int status = apply_policy_overrides(o, params, out); status != 0) return status;
  if (!common::trim_space(o.dnsseeds).empty()) params.dns_seeds = split_csv(o.dnsseeds);
  apply_checkpoints(o, params, out);
  return 0;
}

// Reads the options, the RPC token and the configuration file, then builds the parameters; the
// exit status instead where the command ends before opening anything.
std::expected<NodeSetup, int> prepare_node(std::span<const std::string> args, const CommandIo& io,
                                           const params::EnvLookup& env) {
  NodeSetup setup;
  NodeOptions& o = setup.options;
  common::FlagSet flags("node");
  flags.set_help_order(common::FlagSet::HelpOrder::declared);
  register_node_options(flags, o);
  if (auto status = parse_flags(flags, args, io)) return std::unexpected(*status);
  if (o.mine_interval > common::Duration::zero()) o.mine_every = o.mine_interval;

  auto rpc_token = resolve_secret_flag(o.rpc_token, o.rpc_token_file, o.rpc_token_env, env);
  if (!rpc_token) {
    say(io.out, "rpc token error: {}", rpc_token.error());
    return std::unexpected(1);
  }
  setup.rpc_token = std::string(secret_text(*rpc_token));
  if (auto refusal = refused_option(o)) {
    say(io.out, "{}", *refusal);
    return std::unexpected(1);
  }

  auto config = config::load(o.config, explicit_config_keys(flags, o));
  if (!config) {
    say(io.out, "config error: {}", config.error());
    return std::unexpected(1);
  }
  copy_back(*config, o, io.out);
  io.out.flush();
  if (o.port_offset != 0) {
    auto listen = bump_port(o.listen, o.port_offset);
    auto rpc = listen ? bump_port(o.rpc, o.port_offset) : listen;
    if (!rpc) {
      say(io.out, "invalid -port-offset: {} ({})", o.port_offset, rpc.error());
      return std::unexpected(1);
    }
    o.listen = std::move(*listen);
    o.rpc = std::move(*rpc);
  }

  auto params = params::active(env);
  if (!params) {
    io.out << open_failure_text(o.datadir, {params.error(), {}}) << std::flush;
    return std::unexpected(1);
  }
  setup.params = std::move(*params);
  if (int status = adjust_params(*config, o, setup.params, io.out); status != 0) return std::unexpected(status);
  return setup;
}

// ---- open: the store, the chain and the memory pools ----

// The store and chain, and the memory pools that outlive every start attempt (its node and RPC
// server both use them). Not movable: the ring pool holds the parameters' and the chain's address.
struct OpenNode {
  OpenedChain store;
  mempool::Mempool transparent_pool;
  mempool::MempoolV21 ring_pool;

  explicit OpenNode(OpenedChain opened)
      : store(std::move(opened)),
        ring_pool({.params = &store.params, .chain_state = &store.chain->ring_state(),
                   .backend = &murokconsensus::cost_model()}) {}
  OpenNode(const OpenNode&) = delete;
  OpenNode& operator=(const OpenNode&) = delete;
};

// Opens the store with the prepared parameters; the exit status instead when it does not open.
std::expected<std::unique_ptr<OpenNode>, int> open_node(const NodeSetup& setup, std::ostream& out) {
  const NodeOptions& o = setup.options;
  // The chain and the memory pool share the process's verifier, and with it what it has verified.
  // The threads verify a block's transfers side by side, and the amounts of a lone transfer; the
  // transfers of a block share them, so that one block never runs more than -verify-threads.
  murokconsensus::MurokConsensusBackend& verifier = murokconsensus::process_murok_consensus_backend();
  verifier.set_verify_threads(unsigned(o.verify_threads));
  if (auto threads = murokffi::set_proof_threads(verifier.verify_threads()); !threads) {
    say(out, "verify threads: {}", threads.error());
    return std::unexpected(1);
  }
  common::Logger open_log(line_sink(out));  // where the native state resumes, when it waits
  auto opened = open_chain({.net = o.net,
                            .datadir = o.datadir,
                            .backend = o.db_backend,
                            .cache_mb = o.db_cache_mb,
                            .sync = o.db_sync,
                            .db_path = o.db_path},
                           setup.params, &open_log);
  if (!opened) {
    out << open_failure_text(o.datadir, opened.error()) << std::flush;
    return std::unexpected(1);
  }
  say(out, "data dir: {} (store {})", o.datadir, opened->db_path.string());
  return std::make_unique<OpenNode>(std::move(*opened));
}

// ---- run: the services, the start attempts, the status loop and the ordered stop ----

// What runs whether or not the peer node starts: the metrics endpoint, the tunnel client and the
// dashboard (which offers the genesis setup while the node waits for genesis).
struct Services {
  metrics::Cells gauges;
  std::unique_ptr<common::http::Server> metrics_server;
  std::unique_ptr<tunnel::ExternalTunnel> tunnel;
  std::unique_ptr<dashboard::NodeDashboard> dashboard;
};

// The tunnel client as the options ask, or null (a failure to start it is a warning).
std::unique_ptr<tunnel::ExternalTunnel> start_tunnel(const NodeOptions& o, const params::EnvLookup& env,
                                                     std::ostream& out) {
  if (common::trim_space(o.tunnel).empty()) return nullptr;
  auto token = resolve_secret_flag(o.tunnel_token, o.tunnel_token_file, o.tunnel_token_env, env);
  auto started = token ? tunnel::start_tunnel(o.tunnel, o.tunnel_bin, std::move(*token), o.tunnel_token_var,
                                              {.p2p = o.tunnel_expose_p2p,
                                               .p2p_listen = o.listen,
                                               .http_addr = o.http,
                                               .p2p_host = o.tunnel_host_p2p,
                                               .http_host = o.tunnel_host_http})
                       : common::Result<std::unique_ptr<tunnel::ExternalTunnel>>(std::unexpected(token.error()));
  if (started) return std::move(*started);
  say(out, "tunnel start warning: {}", started.error());
  return nullptr;
}

// False when the dashboard cannot listen (its port taken): that stops the start, as a taken peer or
// RPC port does, since a node running without the page its operator asked for would look as if it
// had none.
bool start_services(const NodeOptions& o, chain::Chain& chain, const params::EnvLookup& env, common::Clock& clock,
                    std::ostream& out, Services& services) {
  if (o.metrics) {
    if (auto served = metrics::start_server(o.metrics_listen, services.gauges, clock)) {
      services.metrics_server = std::move(*served);
    } else {
      say(out, "metrics server error: {}", served.error());
    }
  }
  services.tunnel = start_tunnel(o, env, out);
  if (!common::trim_space(o.http).empty()) {
    services.dashboard = dashboard::NodeDashboard::start(
        {.chain = chain, .tunnel = services.tunnel.get(), .listen = o.http, .allow_public = o.http_public,
         .datadir = o.datadir, .pool_config = o.pool_config, .genesis_urls = split_csv(o.genesis_url)},
        out);
    if (!services.dashboard) return false;
  }
  return true;
}

// Start attempts: bind errors move both ports up with -auto-ports (in `o`, which `in` reads); with
// -connect every failure is retried every 2 s until one succeeds or the operator stops the node.
common::Status start_with_retries(const StartInputs& in, NodeOptions& o, Running& running, std::stop_token stop,
                                  std::ostream& err) {
  common::Status started = start_attempt(in, running, err);
  for (int attempt = 1; !started && o.auto_ports && attempt < kMaxBindAttempts && is_bind_error(started.error());
       ++attempt) {
    running.stop();
    auto listen = bump_port(o.listen, 1);
    auto rpc = common::trim_space(o.rpc).empty() ? common::Result<std::string>(o.rpc) : bump_port(o.rpc, 1);
    if (!listen || !rpc) {
      started = std::unexpected(!listen ? listen.error() : rpc.error());
      break;
    }
    o.listen = std::move(*listen);
    o.rpc = std::move(*rpc);
    started = start_attempt(in, running, err);
  }
  if (!started && common::trim_space(o.connect).empty()) {
    running.stop();
    say(err, "node start failed: {}", started.error());
    return started;
  }
  while (!started) {
    running.stop();
    say(err, "node start failed: {}; retrying in 2s...", started.error());
    if (!in.clock.sleep(kConnectRetryEvery, stop)) break;
    started = start_attempt(in, running, err);
  }
  return started;
}

// With the node started: the miner, the gauge updater, the dashboard's view of the node and the
// prune watchdog; the start lines, then a status line a minute until a stop is requested. Returns
// once the watchdog, the gauge updater and the miner are stopped, in that order.
void serve(const NodeSetup& setup, OpenNode& open, Running& running, Services& services, std::stop_token stop,
           const params::EnvLookup& env, common::Clock& clock, const CommandIo& io) {
  const NodeOptions& o = setup.options;
  chain::Chain& chain = *open.store.chain;
  common::Logger miner_out(common::stdout_sink());
  common::Logger template_log(common::stderr_sink(), common::LogPrefix::timestamp);
  std::unique_ptr<mining::MinerLoop> miner = mining::start_node_miner(
      node_miner_options(o),
      {chain, &open.ring_pool, *running.node, clock, common::os_random(), wallet::ring_wallet_coinbase_mint(),
       miner_out, template_log},
      env, io.out, io.err);
  std::jthread gauge_updater;
  if (services.metrics_server) {
    gauge_updater = std::jthread([&](std::stop_token updater_stop) {
      do {
        store_gauges(services.gauges, *running.node, chain, open.transparent_pool);
      } while (clock.sleep(kGaugeEvery, updater_stop));
    });
  }
  if (services.dashboard) {
    services.dashboard->publish(dashboard::node_view(*running.node, open.transparent_pool, open.ring_pool,
                                                     running.gateways ? &running.gateways->links() : nullptr));
  }

  std::ostream& out = io.out;
  if (running.rpc) {
    if (running.rpc->read_only()) {
      say(out, "rpc started addr={} mode=read-only (set -rpc-token to enable auth)", o.rpc);
    } else {
      say(out, "rpc started addr={} mode=auth-required", o.rpc);
    }
  }
  const std::string store_path = open.store.db_path.string();
  say(out, "node started net={} listen={} connect={} minpeers={} http={} rpc={} db={}", open.store.params.net, o.listen,
      o.connect, o.minpeers, o.http, o.rpc, store_path);
  common::Logger storage_log(line_sink(out));
  std::unique_ptr<ops::PruneWatchdog> prune_watchdog;
  if (o.prune) prune_watchdog = start_prune_watchdog(o, store_path, chain, clock, storage_log);
  say(out, "Ctrl-C stops the node");
  while (clock.sleep(kStatusEvery, stop)) {
    const std::size_t peers = running.node->peer_count();
    say(out, "[Status] height={} peers={} sync={} mempool_txs={}{}", chain_height(chain), peers,
        status_sync_word(peers, running.node->sync_snapshot()),
        mempool::waiting_tx_count(open.transparent_pool, open.ring_pool), native_wait_words(chain.native_progress()));
  }

  prune_watchdog.reset();
  if (gauge_updater.joinable()) {
    gauge_updater.request_stop();
    gauge_updater.join();
  }
  miner.reset();
}

// Runs the node until a stop is requested (or, without genesis, waits for the stop), then stops
// everything in the reverse order of start, each joined before the store closes.
int run_node(NodeSetup& setup, OpenNode& open, const StopSignals& signals, const params::EnvLookup& env,
             const CommandIo& io) {
  NodeOptions& o = setup.options;
  params::ChainParams& params = open.store.params;
  chain::Chain& chain = *open.store.chain;
  common::Clock& clock = common::real_clock();
  Services services;
  if (!start_services(o, chain, env, clock, io.out, services)) return 1;

  // Genesis: without its first block the node starts nothing and waits for the operator, who
  // restarts it once genesis is in place; a stop request still ends the wait cleanly.
  const auto has_genesis = chain::ensure_genesis(params, chain, o.datadir, split_csv(o.genesis_url));
  if (!has_genesis) {
    say(io.out, "genesis error: {}", has_genesis.error());
    return 1;
  }

  common::Logger relay_log(line_sink(io.err), common::LogPrefix::timestamp, clock);
  const std::vector<std::string> seeds = split_csv(o.seeds);
  Running running;
  if (*has_genesis) {
    const StartInputs inputs{params, *open.store.db, chain, open.transparent_pool, open.ring_pool,
                             o,      seeds,          setup.rpc_token, clock, relay_log};
    const common::Status started = start_with_retries(inputs, o, running, signals.token(), io.err);
    if (!started && common::trim_space(o.connect).empty()) return 1;
    if (started) serve(setup, open, running, services, signals.token(), env, clock, io);
  } else {
    say(io.out, "genesis missing for net={}; open dashboard setup at http={} (if enabled)", params.net, o.http);
    while (clock.sleep(kGenesisWaitEvery, signals.token())) {
    }
  }

  services.metrics_server.reset();
  services.dashboard.reset();
  running.stop();
  services.tunnel.reset();
  open.store.close();
  say(io.out, "node stopped");
  return 0;
}

}  // namespace

int cmd_node(std::span<const std::string> args, const CommandIo& io) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  StopSignals signals;
  const params::EnvLookup env = params::process_env();
  auto setup = prepare_node(args, io, env);
  if (!setup) return setup.error();
  auto open = open_node(*setup, io.out);
  if (!open) return open.error();
  return run_node(*setup, **open, signals, env, io);
}

}  // namespace tarvel::cli
