/*
 * Answers the dashboard's HTTP requests from the chain, the current node, the tunnel and the pool
 * ledger, and starts the listener that carries them. A request enters through the handler that
 * `new_dashboard_server` returns, is matched by path in `route`, and leaves as one complete
 * `Response`. The handlers gather their data first and write JSON afterwards, so a failed read can
 * still choose another answer. Requests share one `Dashboard`, whose members are fixed after
 * construction apart from the lock around the genesis import. `NodeDashboard::start` ties this to
 * the node command: it builds the handler around a node slot that may still be empty, then opens
 * the listener.
 */
#include "tarvel/node/dashboard/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "common/files.h"
#include "common/form_input.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/loopback.h"
#include "common/net.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "tarvel/node/dashboard/dashboard_input.h"
#include "tarvel/node/dashboard/pages.h"
#include "tarvel/node/pool/ledger_file.h"

namespace tarvel::dashboard {
namespace {

using common::JsonStyle;
using common::JsonWriter;
using common::http::Exchange;
using common::http::Response;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
// Sent unchanged as the `marker` field when the pool ledger does not load; `pool_status` leaves it
// out of a successful answer.
constexpr std::string_view kPoolMarker = "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1";
// Sent unchanged as the `marker` field when a submitted body exceeds `kSubmitBodyLimit`.
constexpr std::string_view kSubmitLimitMarker = "TARVEL_NODE_DIRECT_TX_SUBMIT_BODY_LIMIT_64M_CA=1";
// A gateway's mesh answer lists its sessions; far below this.
constexpr std::size_t kMaxMeshAnswerBytes = 8 * 1024 * 1024;

Response typed(unsigned status, std::string_view type, std::string body) {
  Response answer{status, {}, std::move(body)};
  answer.headers.set("Content-Type", type);
  return answer;
}

// Go's writeJSON: two-space indentation and a final line feed. `fill` writes one value.
template <typename Fill>
Response json_answer(unsigned status, Fill&& fill) {
  JsonWriter writer(JsonStyle::indented);
  fill(writer);
  auto text = writer.finish();
  // The whole text is finished before a status is chosen, so an encoding failure replaces the
  // answer instead of cutting it short. The replacement is a literal because the writer is what
  // has just failed.
  if (!text) return typed(500, kJsonType, "{\n  \"error\": \"json encoding failed\"\n}\n");
  return typed(status, kJsonType, *text + "\n");
}

// Writes `error` alone. Answers that also carry `ok` build their own object. In the objects built
// here, fields are added in alphabetical order, the order Go's encoder gives to map keys; put a
// new field at its sorted place.
Response error_answer(unsigned status, std::string_view message) {
  return json_answer(status, [&](JsonWriter& w) { w.begin_object().field("error", message).end_object(); });
}

// Covers more than malformed input: a missing node, a disabled mempool and failed chain reads are
// answered with 400 through here too.
Response bad_request(std::string_view message) { return error_answer(400, message); }

// Passes the hash on in its stored byte order, with no reversal here; the JSON keys filled from it
// end in `_le`.
std::string hex_of(const hash::Hash& hash) { return common::to_hex(hash); }

// Holds what all requests share. One instance serves concurrent requests, so the methods keep
// their working data in locals, and a new mutable member would need its own lock.
class Dashboard {
 public:
  Dashboard(chain::Chain& chain, NodeGetter get_node, const tunnel::TunnelStatusProvider* tunnel,
            DashboardConfig config)
      : chain_(chain),
        params_(chain.params()),
        get_node_(std::move(get_node)),
        tunnel_(tunnel),
        config_(std::move(config)),
        pool_path_(pool::ledger_path(config_.datadir, config_.pool_config)),
        mesh_client_({.timeout = config_.mesh_timeout, .max_body_bytes = kMaxMeshAnswerBytes}) {}

  void serve(Exchange& exchange) {
    const auto& request = exchange.request();
    (void)exchange.respond(route(exchange, request.path, request.method));
  }

 private:
  // Paths are compared exactly, without the query. Where a method is required it is checked first,
  // then the request's Host and Origin, and only then does the handler run, so a refused submit
  // never has its body read. The other paths answer any method alike.
  Response route(Exchange& exchange, const std::string& path, const std::string& method) {
    if (path == "/pool") return typed(200, kHtmlType, std::string(pool_page()));
    if (path == "/api/pool/status") return pool_status();
    if (path == "/api/status") return status();
    if (path == "/api/coinbases") return coinbases(exchange.request().query);
    if (path == "/genesis.json" || path == "/api/genesis.json") return genesis_file();
    if (path == "/api/sync") return sync();
    if (path == "/api/mempool") return mempool(exchange.request().query);
    if (path == "/api/peers") return peers();
    if (path == "/api/relay_mesh") return relay_mesh();
    if (path == "/api/tx/submit") {
      if (method != "POST") {
        return json_answer(405, [](JsonWriter& w) {
          w.begin_object().field("error", "method not allowed").field("ok", false).end_object();
        });
      }
      if (auto refusal = refuse_foreign(exchange.request())) return *refusal;
      return submit(exchange);
    }
    if (path == "/api/genesis") {
      if (method != "GET") return Response{405};
      return genesis();
    }
    if (path == "/api/genesis/fetch") {
      if (method != "POST") return Response{405};
      if (auto refusal = refuse_foreign(exchange.request())) return *refusal;
      return genesis_fetch(exchange.request().query);
    }
    // Every unmatched path gets the node page with status 200, so a mistyped API path returns HTML
    // and not a 404.
    return typed(200, kHtmlType, std::string(node_page()));
  }

  // A state-changing request must name this server or a loopback name as its Host, and a browser's
  // Origin, when sent, must be that same host: a page elsewhere cannot post here.
  std::optional<Response> refuse_foreign(const common::http::Request& request) const {
    // A missing Host becomes an empty string, which the tests below then judge like any other
    // value.
    const std::string host_header(common::trim_space(request.headers.get("Host").value_or("")));
    // The `empty()` test matters when no listen address is configured: without it, a request with
    // no Host would equal the empty setting and pass.
    const bool named = common::net::host_header_is_loopback(host_header) || (!config_.listen_address.empty() &&
                                                   common::equal_fold_ascii(host_header, config_.listen_address));
    if (!named) return error_answer(403, "forbidden host");
    // A request without an Origin passes on its Host alone, which lets command-line clients post.
    // An Origin of `null` has no scheme, so it does not parse as an absolute URI and is refused.
    if (auto origin = request.headers.get("Origin")) {
      auto parsed = boost::urls::parse_absolute_uri(common::trim_space(*origin));
      // The port takes part in the comparison: with Host `localhost:8080`, a page from
      // `localhost:3000` is refused although the host name is the same.
      const bool same = parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                        common::equal_fold_ascii(parsed->encoded_host_and_port(), host_header);
      if (!same) return error_answer(403, "forbidden origin");
    }
    return std::nullopt;
  }

  Response status() const {
    // These defaults stand when a read fails or the chain has no tip: the answer then shows an
    // all-zero head, which sets `genesis_missing`, or height -1.
    hash::Hash head{};
    std::int64_t height = -1;
    {
      // The view ends with this block, so it is not held while the node and the tunnel are asked
      // below.
      auto view = chain_.read();
      if (auto read = view->head()) head = *read;
      if (auto tip = view->tip(); tip && *tip) height = (*tip)->height;
    }
    // Asked for once and kept for the whole request: every null test below sees the same node, and
    // the shared pointer keeps it alive even if another thread withdraws it meanwhile.
    const auto node = get_node_();
    const params::Deployments& deploy = params_.deploy;
    const relay::RelayStatus relay = node ? node->relay_status() : relay::RelayStatus{};
    const std::vector<std::string> seeds = node ? node->seeds() : std::vector<std::string>{};
    const tunnel::TunnelStatusProvider::Health health =
        tunnel_ ? tunnel_->status() : tunnel::TunnelStatusProvider::Health{false, "disabled"};
    const std::map<std::string, std::string> endpoints = tunnel_ ? tunnel_->endpoints() : std::map<std::string, std::string>{};
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object().field("chain_id", params_.chain_id);
      // A negative sunset means no end, while a negative v3 height means never active. Both limits
      // switch at the height itself: with a sunset of 100, height 99 is still allowed and 100 is
      // not; with a v3 height of 100, 99 is inactive and 100 active. An empty chain at -1 is below
      // any activation height, even 0.
      w.key("deploy")
          .begin_object()
          .field("muroknative_allowed", deploy.murok_native_sunset < 0 || height < deploy.murok_native_sunset)
          .field("muroknative_sunset", deploy.murok_native_sunset)
          .field("murokv3_active", deploy.murok_v3 >= 0 && height >= deploy.murok_v3)
          .field("murokv3_height", deploy.murok_v3)
          .field("pqc_height", deploy.pqc)
          .field("ring_height", deploy.ring)
          .end_object();
      w.field("genesis_missing", common::is_all_zero(head))
          .field("head_le", hex_of(head))
          .field("height", height)
          .field("mempool_txs", node ? node->pool_count().value_or(0) : 0)
          .field("min_peers", node ? node->min_peers() : 0)
          .field("net", params_.net)
          .field("peer_count", node ? node->peer_count() : 0);
      w.key("relay").begin_object().field("enabled", relay.connected).field("ok", relay.ok).field("url", relay.label).end_object();
      w.field("seeds", seeds);
      w.key("tunnel")
          .begin_object()
          .field("detail", health.detail)
          .field("endpoints", endpoints)
          .field("healthy", health.healthy)
          .field("name", tunnel_ ? tunnel_->name() : std::string())
          .end_object();
      w.end_object();
    });
  }

  // Unlike `status`, which fills in zeros, this answers 503 with a fixed body while there is no
  // node. It uses the writer's default style rather than going through `json_answer`.
  Response sync() const {
    const auto node = get_node_();
    if (!node) return Response{503, {}, R"({"status":"node_not_ready"})"};
    const p2p::SyncStatus snapshot = node->sync_snapshot();
    JsonWriter w;
    // `is_relay_active` reports that at least one peer is connected; the gateways' state is in the
    // `relay` object of `status`. `progress` is a fraction turned into text, so 0.5 becomes
    // "50.00%". Without a last block, `last_block_at` shows a default-constructed time.
    w.begin_object()
        .field("blocks_per_second", snapshot.blocks_per_sec)
        .field("current_height", snapshot.local_height)
        .field("is_relay_active", node->peer_count() > 0)
        .field("last_block_at", common::format_rfc3339(snapshot.last_block_at.value_or(common::Time())))
        .field("progress", fmt::format("{:.2f}%", snapshot.progress * 100))
        .field("remote_tip", snapshot.remote_tip)
        .field("status", snapshot.state)
        .end_object();
    auto text = w.finish();
    if (!text) return error_answer(500, text.error().message());
    return typed(200, kJsonType, *text + "\n");
  }

  // No node gives an empty list with status 200, not an error.
  Response peers() const {
    const auto node = get_node_();
    std::vector<std::string> addrs = node ? node->peer_addrs() : std::vector<std::string>{};
    return json_answer(200, [&](JsonWriter& w) { w.begin_object().field("peers", addrs).end_object(); });
  }

  // Owns copies of everything it shows, because the parsed block is gone after each loop step and
  // the chain view is gone before the JSON is written.
  struct CoinbaseRow {
    std::int64_t height = 0;
    hash::Hash block_hash{};
    hash::Hash txid{};
    std::int64_t value = 0;
    common::Bytes script;
  };

  Response coinbases(std::string_view query) const {
    auto count = coinbase_count(common::query_value(query, "n"));
    if (!count) return bad_request(count.error().message());
    std::vector<CoinbaseRow> rows;
    std::int64_t tip = 0;
    {
      // One view serves the tip and every row, and it is released before the answer is written.
      auto view = chain_.read();
      auto tip_height = view->tip_height();
      if (!tip_height) return bad_request(tip_height.error().message());
      tip = *tip_height;
      // Walks down from the tip and stops at height 1, so the genesis block is not listed. With
      // tip 10 and count 3 it visits 10, 9 and 8; with tip 2 and count 5 the lower bound would be
      // -2, is raised to 1, and it visits 2 and 1. A tip of 0 gives an empty list.
      for (std::int64_t height = tip; tip > 0 && height >= std::max<std::int64_t>(1, tip - *count + 1); --height) {
        auto hash = view->canon_hash(height);
        if (!hash) return bad_request(hash.error().message());
        // A height without a hash, a hash without stored bytes and a block without a first output
        // are skipped, so there may be fewer rows than asked for. A failed read or parse ends the
        // whole request with an error instead.
        if (!*hash) continue;
        auto raw = view->raw_block_bytes(**hash);
        if (!raw) return bad_request(raw.error().message());
        if (!*raw) continue;
        auto block = wire::parse_block_v1(**raw);
        if (!block) return bad_request(block.error().message());
        if (block->txs.empty() || block->txs[0].tx_out.empty()) continue;
        const wire::TxV1& coinbase = block->txs[0];
        // Only the coinbase's first output is listed, which is why `vout` is written as a constant
        // 0 below.
        rows.push_back({height, **hash, coinbase.txid(), coinbase.tx_out[0].value, coinbase.tx_out[0].script_pub_key});
      }
    }
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object().key("coinbases").begin_array();
      for (const CoinbaseRow& row : rows) {
        w.begin_object()
            .field("block_hash_le", hex_of(row.block_hash))
            .field("height", row.height)
            .field("spk_hex", common::to_hex(row.script))
            .field("txid_le", hex_of(row.txid))
            .field("value", row.value)
            .field("vout", 0)
            .end_object();
      }
      w.end_array().field("tip", tip).end_object();
    });
  }

  Response mempool(std::string_view query) const {
    const auto node = get_node_();
    // A missing node and a node without a pool both end as `nullopt` and get the same answer.
    auto listing = node ? node->pool_entries() : std::nullopt;
    if (!listing) return bad_request("mempool disabled");
    struct Row {
      std::string txid;
      std::int64_t fee;
      std::uint32_t weight;
      double feerate;
    };
    std::vector<Row> rows;
    rows.reserve(listing->second.size());
    for (const PoolEntry& entry : listing->second) {
      // Fee 500 at weight 200 gives a rate of 2.5. Weight 0 is given rate 0 because dividing would
      // yield infinity or NaN, and a NaN would break the ordering the sort relies on.
      rows.push_back({hex_of(entry.txid), entry.fee, entry.weight,
                      entry.weight == 0 ? 0.0 : static_cast<double>(entry.fee) / entry.weight});
    }
    // Highest rate first; equal rates fall back to the txid, so the same pool contents always list
    // in the same order.
    std::ranges::sort(rows, [](const Row& a, const Row& b) {
      return a.feerate != b.feerate ? a.feerate > b.feerate : a.txid < b.txid;
    });
    // Cut only after sorting, so the best-paying entries are the ones kept. `count` below still
    // gives the node's own total, not the number of rows shown.
    rows.resize(std::min(rows.size(), mempool_listing_limit(common::query_value(query, "n"))));
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object().field("count", listing->first).key("txs").begin_array();
      for (const Row& row : rows) {
        w.begin_object()
            .field("fee", row.fee)
            .field("feerate", row.feerate)
            .field("txid_le", row.txid)
            .field("weight", row.weight)
            .end_object();
      }
      w.end_array().end_object();
    });
  }

  Response relay_mesh() const {
    const auto node = get_node_();
    std::vector<std::string> urls;
    // Without a node or a connected relay the list stays empty, and the answer is an empty
    // `gateways` array.
    if (node && node->relay_status().connected) urls = node->relay_gateway_urls();
    struct Element {
      std::string url;
      common::Result<common::http::ClientResponse> answer;
    };
    std::vector<Element> elements;
    for (const std::string& url : urls) {
      const std::string mesh_url = relay_http_base(url) + "/api/mesh";
      // Requests go out one after another, each with its own time limit: three silent gateways at
      // the default of 3 seconds hold this answer for about 9. A failure is stored with its URL
      // and becomes that gateway's `error`, leaving the others' results intact.
      elements.push_back({url, mesh_client_.send({.url = mesh_url})});
    }
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object().key("gateways").begin_array();
      for (const Element& element : elements) {
        w.begin_object();
        if (element.answer) {
          w.key("data");
          write_mesh_data(w, element.answer->body);
          w.field("ok", true);
        } else {
          w.field("error", element.answer.error().message()).field("ok", false);
        }
        w.field("url", element.url).end_object();
      }
      w.end_array().end_object();
    });
  }

  Response pool_status() const {
    const std::string path = pool_path_.string();
    // Loaded anew for each request, so the answer follows changes to the file. A ledger that does
    // not load is still a 200, told apart by `enabled` being false.
    auto loaded = pool::load(pool_path_);
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object();
      if (loaded) {
        w.field("enabled", true).field("path", path).field("status", loaded->status());
      } else {
        w.field("enabled", false).field("error", loaded.error().message()).field("marker", kPoolMarker).field("path", path);
      }
      w.end_object();
    });
  }

  Response submit(Exchange& exchange) const {
    const auto node = get_node_();
    if (!node) return bad_request("node not ready");
    // Asks for one byte beyond the limit so that a body of exactly `kSubmitBodyLimit` bytes passes
    // and a longer one shows itself, either as the reader's too-large error or by its size. Both
    // cases get the same answer below.
    auto body = exchange.read_body(kSubmitBodyLimit + 1);
    const bool too_large = (!body && body.error().is(common::http::kBodyTooLargeError)) ||
                           (body && body->size() > kSubmitBodyLimit);
    if (too_large) {
      return json_answer(200, [](JsonWriter& w) {
        w.begin_object()
            .field("error", "raw tx submit body too large")
            .field("limit_bytes", kSubmitBodyLimit)
            .field("marker", kSubmitLimitMarker)
            .field("ok", false)
            .end_object();
      });
    }
    if (!body) return bad_request(body.error().message());
    auto tx = decode_submit_body(std::move(*body));
    if (!tx) return bad_request(tx.error().message());
    // A transaction that decodes but is not admitted is answered with 200 and `ok` false; 400 is
    // kept for a body that cannot be read or decoded. Clients must look at `ok`, not at the status
    // alone.
    if (auto submitted = node->submit_tx(*tx); !submitted) {
      return json_answer(200, [&](JsonWriter& w) {
        w.begin_object().field("error", submitted.error().message()).field("ok", false).end_object();
      });
    }
    // Read after admission as a separate call, so the number may already reflect other
    // transactions that came or went.
    const std::uint64_t pooled = node->pool_count().value_or(0);
    return json_answer(200, [&](JsonWriter& w) {
      w.begin_object().field("mempool", pooled).field("ok", true).field("txid_le", hex_of(tx->txid())).end_object();
    });
  }

  // A failed head read counts as not empty, so `genesis_fetch` refuses to import when it cannot
  // tell.
  bool chain_is_empty() const {
    auto head = chain_.read()->head();
    return head && common::is_all_zero(*head);
  }

  // Parses the file and writes it out again, and only once the chain has a head; `genesis_file`
  // below sends the stored bytes as they are and does not look at the chain.
  Response genesis() const {
    if (chain_is_empty()) return bad_request("genesis_not_initialized");
    auto record = chain::read_genesis_json_file(params_, config_.datadir);
    if (!record) return bad_request("genesis_json_missing_on_disk");
    return json_answer(200, [&](JsonWriter& w) { w.value(*record); });
  }

  Response genesis_file() const {
    auto bytes = common::read_file_if_exists(chain::genesis_json_path(params_, config_.datadir));
    // An unreadable file and an absent one give the same 404.
    if (!bytes || !*bytes) return typed(404, "text/plain; charset=utf-8", "genesis.json not found\n");
    return typed(200, kJsonType, std::string((*bytes)->begin(), (*bytes)->end()));
  }

  Response genesis_fetch(std::string_view query) {
    // Taken before the head check and held through the download, so two imports cannot both find
    // the chain empty. The second waits, then sees the first one's block and is told that genesis
    // is already initialized.
    std::lock_guard lock(genesis_mu_);
    if (!chain_is_empty()) return bad_request("genesis_already_initialized");
    const std::string url(common::trim_space(common::query_value(query, "url").value_or("")));
    if (url.empty()) return bad_request("missing url");
    // The match is exact text, so a differing letter case or trailing slash counts as another URL.
    // The configured entries were trimmed in `new_dashboard_server`, just as the query value is
    // here.
    if (std::ranges::find(config_.genesis_urls, url) == config_.genesis_urls.end()) {
      return bad_request("genesis url not configured (list it in -genesis-url)");
    }
    auto record = config_.fetch_genesis(url);
    if (!record) return bad_request(record.error().message());
    auto target = chain::chain_genesis_target(chain_);
    if (auto initialised = chain::init_genesis_from_json(params_, *target, *record); !initialised) {
      return bad_request(initialised.error().message());
    }
    (void)chain::write_genesis_json_from_struct(params_, config_.datadir, *record);  // the chain holds the block
    // Reached even if writing the file failed; in that case `genesis` reports the file as missing
    // although the import succeeded.
    return json_answer(200, [&](JsonWriter& w) { w.begin_object().field("genesis", *record).field("ok", true).end_object(); });
  }

  chain::Chain& chain_;
  const params::ChainParams& params_;
  const NodeGetter get_node_;
  // Null when there is no tunnel; `status` then reports the detail "disabled", an empty name and
  // no endpoints.
  const tunnel::TunnelStatusProvider* const tunnel_;
  // Must stay declared above the ledger path and the mesh client: members are initialised in
  // declaration order, and both read `config_`, since the constructor's `config` argument has been
  // moved from by then.
  const DashboardConfig config_;
  const std::filesystem::path pool_path_;
  const common::http::Client mesh_client_;
  std::mutex genesis_mu_;  // held across one whole genesis import
};

}  // namespace

common::http::Handler new_dashboard_server(chain::Chain& chain, NodeGetter get_node,
                                           const tunnel::TunnelStatusProvider* tunnel, DashboardConfig config) {
  // Done before the configuration moves into the dashboard, where it is const.
  for (std::string& url : config.genesis_urls) url = std::string(common::trim_space(url));
  // Shared ownership lets copies of the handler use one dashboard, and with it one genesis lock;
  // it lives as long as the last copy.
  auto dashboard = std::make_shared<Dashboard>(chain, std::move(get_node), tunnel, std::move(config));
  return [dashboard](Exchange& exchange) { dashboard->serve(exchange); };
}

common::Status check_dashboard_listen(std::string_view listen, bool allow_public) {
  if (common::net::is_loopback_addr(listen) || allow_public) return {};
  return common::fail("refusing non-loopback -http {}: the dashboard has no login (give -http-public to serve it anyway)",
                      listen);
}

common::Result<std::unique_ptr<common::http::Server>> start_dashboard(const DashboardServerOptions& options,
                                                                     common::http::Handler handler,
                                                                     common::Clock& clock) {
  // Checked before the server is started, so a refused address is never opened.
  if (auto allowed = check_dashboard_listen(options.listen, options.allow_public); !allowed) {
    return std::unexpected(allowed.error());
  }
  common::http::ServerOptions server_options;
  server_options.listen = options.listen;
  return common::http::Server::start(std::move(server_options), std::move(handler), clock);
}

}  // namespace tarvel::dashboard

namespace tarvel::dashboard {

std::unique_ptr<NodeDashboard> NodeDashboard::start(const Inputs& inputs, std::ostream& out) {
  std::unique_ptr<NodeDashboard> dashboard(new NodeDashboard());
  // The handler keeps a reference to the heap object, not to the `unique_ptr`, so it stays valid
  // when the pointer is returned to the caller.
  NodeDashboard& cell = *dashboard;
  // The slot is loaded anew on each call, so a node published later is seen by the next request.
  // The genesis fetcher and mesh time limit are not set here and keep the defaults of
  // `DashboardConfig`.
  auto handler = new_dashboard_server(inputs.chain, [&cell] { return cell.node_.load(); }, inputs.tunnel,
                                      {.datadir = inputs.datadir,
                                       .pool_config = inputs.pool_config,
                                       .genesis_urls = inputs.genesis_urls,
                                       .listen_address = inputs.listen});
  auto server = start_dashboard({.listen = inputs.listen, .allow_public = inputs.allow_public}, std::move(handler));
  // On this path `server_` is still null, so the destructor has nothing to stop.
  if (!server) {
    out << fmt::format("dashboard error: {}\n", server.error()) << std::flush;
    return nullptr;
  }
  // Requests may arrive before this assignment, since the server is already running. The handler
  // reads only `node_`, which exists from construction; it must not come to depend on `server_`.
  dashboard->server_ = std::move(*server);
  out << fmt::format("dashboard listening on http://{}/\n", dashboard->server_->address()) << std::flush;
  return dashboard;
}

}  // namespace tarvel::dashboard
