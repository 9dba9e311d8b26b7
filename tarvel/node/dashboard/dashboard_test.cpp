// The dashboard handler served in-process on loopback, over an empty store or a fixture chain, with
// a stand-in node (or none), asked through the project's HTTP client.
#include "tarvel/node/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "common/hex.h"
#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/dashboard/dashboard_input.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/node/pool/pool_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::dashboard {
namespace {

using common::http::Method;

// Answers the dashboard's questions from public fields that each test sets directly, and records
// what is submitted to it.
class FakeNode final : public DashboardNode {
 public:
  std::size_t peer_count() const override { return peers.size(); }
  std::vector<std::string> peer_addrs() const override { return peers; }
  int min_peers() const override { return 8; }
  std::vector<std::string> seeds() const override { return {"127.0.0.1:28444", "127.0.0.1:28445"}; }
  p2p::SyncStatus sync_snapshot() const override { return sync; }
  relay::RelayStatus relay_status() const override { return relay; }
  std::vector<std::string> relay_gateway_urls() const override { return gateway_urls; }
  // Accepted submits raise this count without adding to `entries`, so one submit to an otherwise
  // empty pool reports 1.
  std::optional<std::uint64_t> pool_count() const override { return entries.size() + accepted; }
  std::optional<std::pair<std::uint64_t, std::vector<PoolEntry>>> pool_entries() const override {
    return std::pair<std::uint64_t, std::vector<PoolEntry>>{entries.size(), entries};
  }
  common::Status submit_tx(const wire::TxV1& tx) override {
    // Recorded before the refusal is looked at, so `submitted` counts each transaction that
    // reached the node, refused ones included.
    submitted.push_back(tx);
    if (refusal) return common::fail("{}", *refusal);
    ++accepted;
    return {};
  }

  std::vector<std::string> peers;
  p2p::SyncStatus sync;
  relay::RelayStatus relay;
  std::vector<std::string> gateway_urls;
  std::vector<PoolEntry> entries;
  // When set, submit_tx fails with this text; when empty, submits are accepted.
  std::optional<std::string> refusal;
  std::vector<wire::TxV1> submitted;
  std::uint64_t accepted = 0;
};

// A status of 0 means that the request itself failed and no HTTP answer came back.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// Holds one store, chain, optional node, server and client per test. A test sets up node_ and the
// stored blocks as it needs, calls serve() once, and then asks through get, post or ask, which
// need the running server's port.
class Dashboard : public ::testing::Test {
 protected:
  Dashboard() {
    // The chain is opened over an empty store. Tests that add blocks write them through db_
    // afterwards and rely on this open chain seeing them.
    auto opened = chain::Chain::open(db_, factory_.params());
    EXPECT_TRUE(opened) << opened.error().message();
    chain_ = std::move(*opened);
  }

  void serve(DashboardConfig config = {}) {
    // The data directory sits beside the store in the temporary directory, so files written by one
    // test cannot reach another.
    if (config.datadir.empty()) config.datadir = (dir_.path() / "data").string();
    // The callback reads node_ each time it is called, and a null node_ is the case without a
    // node. The handler refers to this fixture and its chain, so both must outlive the server.
    auto handler = new_dashboard_server(*chain_, [this] { return node_; }, nullptr, std::move(config));
    // Port 0 lets the system pick a free port, which ask() reads back from the server.
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, std::move(handler));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void use_fixture_chain(std::size_t length) { chain::testing::store_canonical_chain(db_, factory_.chain(length)); }

  Answer ask(Method method, std::string_view target, std::string_view body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    const std::string url = fmt::format("http://127.0.0.1:{}{}", server_->port(), target);
    common::http::ClientRequest request{.method = method, .url = url, .body = body};
    // Lets a test send its own Host or Origin, which the checks on foreign requests depend on.
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    auto answer = client_.send(request);
    EXPECT_TRUE(answer) << answer.error().message();
    // A failed request is already reported above; the default Answer lets the test go on without
    // reading a missing value.
    return answer ? Answer{answer->status, answer->body} : Answer{};
  }
  Answer get(std::string_view target) { return ask(Method::get, target); }
  Answer post(std::string_view target, std::string_view body = {}) { return ask(Method::post, target, body); }

  common::testing::TempDir dir_;
  // Opened inside dir_, which must therefore be declared first. Destruction runs the other way, so
  // the client and server go before the node, chain and store they use.
  store::DB db_ = store::testing::open_test_store(dir_.path() / "db");
  chain::testing::BlockFactory factory_{chain::testing::easy_params()};
  std::unique_ptr<chain::Chain> chain_;
  std::shared_ptr<FakeNode> node_;
  std::unique_ptr<common::http::Server> server_;
  // The 1 MiB bound applies to answers, not to what is sent: one test posts 64 MiB through this
  // client. The longest mempool listing, 2000 entries of roughly 155 bytes, stays well below it.
  common::http::Client client_{{.timeout = common::testing::kPatience, .max_body_bytes = 1 << 20}};
};

std::string sample_tx_hex() { return common::to_hex(chain::testing::coinbase_tx(7, 1, 5000).serialize(true)); }

TEST_F(Dashboard, EmptyStoreWithoutNodeAnswersTheNotReadyForms) {
  serve();
  const params::ChainParams& p = factory_.params();
  const Answer status = get("/api/status");
  EXPECT_EQ(status.status, 200u);
  // Without a head the height is -1 and head_le is all zeros. The native form counts as allowed
  // when its sunset is negative or lies above the height, so the expected value is worked out from
  // -1. Doubled braces are literal ones in the format string.
  EXPECT_EQ(status.body, fmt::format(R"({{
  "chain_id": "{}",
  "deploy": {{
    "muroknative_allowed": {},
    "muroknative_sunset": {},
    "murokv3_active": false,
    "murokv3_height": {},
    "pqc_height": {},
    "ring_height": {}
  }},
  "genesis_missing": true,
  "head_le": "0000000000000000000000000000000000000000000000000000000000000000",
  "height": -1,
  "mempool_txs": 0,
  "min_peers": 0,
  "net": "mainnet",
  "peer_count": 0,
  "relay": {{
    "enabled": false,
    "ok": false,
    "url": ""
  }},
  "seeds": [],
  "tunnel": {{
    "detail": "disabled",
    "endpoints": {{}},
    "healthy": false,
    "name": ""
  }}
}}
)",
                                     p.chain_id, p.deploy.murok_native_sunset < 0 || -1 < p.deploy.murok_native_sunset,
                                     p.deploy.murok_native_sunset, p.deploy.murok_v3, p.deploy.pqc, p.deploy.ring));
  struct Row {
    Method method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Each endpoint has its own form of refusal, so status and body are compared exactly. The method
  // is judged before readiness: a GET on the submit path gives 405 even though no node exists. An
  // empty store reports tip 0 here, unlike the height of -1 in the status.
  for (const Row& row : std::vector<Row>{
           {Method::get, "/api/sync", 503, R"({"status":"node_not_ready"})"},
           {Method::get, "/api/peers", 200, "{\n  \"peers\": []\n}\n"},
           {Method::get, "/api/mempool", 400, "{\n  \"error\": \"mempool disabled\"\n}\n"},
           {Method::get, "/api/relay_mesh", 200, "{\n  \"gateways\": []\n}\n"},
           {Method::post, "/api/tx/submit", 400, "{\n  \"error\": \"node not ready\"\n}\n"},
           {Method::get, "/api/tx/submit", 405, "{\n  \"error\": \"method not allowed\",\n  \"ok\": false\n}\n"},
           {Method::get, "/api/genesis", 400, "{\n  \"error\": \"genesis_not_initialized\"\n}\n"},
           {Method::post, "/api/genesis", 405, ""},
           {Method::get, "/api/genesis/fetch", 405, ""},
           {Method::post, "/api/genesis/fetch", 400, "{\n  \"error\": \"missing url\"\n}\n"},
           {Method::get, "/genesis.json", 404, "genesis.json not found\n"},
           {Method::get, "/api/coinbases", 200, "{\n  \"coinbases\": [],\n  \"tip\": 0\n}\n"},
       }) {
    const Answer answer = ask(row.method, row.target);
    EXPECT_EQ(answer.status, row.status) << row.target;
    EXPECT_EQ(answer.body, row.body) << row.target;
  }
}

TEST_F(Dashboard, EveryUnmatchedPathIsTheNodePage) {
  serve();
  // Even an unknown path under /api/ gives the page with status 200, so a client cannot tell a
  // mistyped endpoint by its status.
  for (const char* target : {"/", "/anything", "/api/unknown?x=1"}) {
    const Answer page = get(target);
    EXPECT_EQ(page.status, 200u) << target;
    EXPECT_NE(page.body.find("<title>Tarvel Node Dashboard</title>"), std::string::npos) << target;
  }
  const Answer pool = get("/pool");
  EXPECT_NE(pool.body.find("<title>Tarvel Mining Pool</title>"), std::string::npos);
  EXPECT_NE(pool.body.find("Worker tokens are never displayed"), std::string::npos);
}

TEST_F(Dashboard, CoinbasesListNewestFirstWithinTheCap) {
  // Heights run from 0 to 202. The genesis block is not listed, which leaves 202 coinbases, just
  // enough to go past the cap of 200.
  const std::vector<wire::BlockV1> blocks = factory_.chain(203);
  chain::testing::store_canonical_chain(db_, blocks);
  serve();
  auto heights = [&](std::string_view target) {
    const Answer answer = get(target);
    std::vector<std::int64_t> listed;
    for (std::size_t at = 0; (at = answer.body.find("\"height\": ", at)) != std::string::npos;) {
      // Skips the ten characters of the key, its quotes, the colon and the space, so that stoll
      // starts on the digits and stops at the first character after them.
      at += 10;
      listed.push_back(std::stoll(answer.body.substr(at)));
    }
    return listed;
  };
  EXPECT_EQ(heights("/api/coinbases?n=3"), (std::vector<std::int64_t>{202, 201, 200}));
  EXPECT_EQ(heights("/api/coinbases").size(), 20u);
  const std::vector<std::int64_t> capped = heights("/api/coinbases?n=500");
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.front(), 202);
  // 200 entries counted down from 202 end at 202 - 200 + 1 = 3.
  EXPECT_EQ(capped.back(), 3);
  for (const char* bad : {"/api/coinbases?n=0", "/api/coinbases?n=word"}) {
    const Answer answer = get(bad);
    EXPECT_EQ(answer.status, 400u) << bad;
    EXPECT_EQ(answer.body, "{\n  \"error\": \"bad n\"\n}\n") << bad;
  }
  const wire::BlockV1& top = blocks.back();
  const wire::TxV1& coinbase = top.txs[0];
  // One entry is compared in full, which fixes the key order, the indentation and the final
  // newline. The hashes are the plain hex of their bytes in stored order.
  EXPECT_EQ(get("/api/coinbases?n=1").body, fmt::format(R"({{
  "coinbases": [
    {{
      "block_hash_le": "{}",
      "height": 202,
      "spk_hex": "51",
      "txid_le": "{}",
      "value": {},
      "vout": 0
    }}
  ],
  "tip": 202
}}
)",
                                                         common::to_hex(top.header.hash_le()),
                                                         common::to_hex(coinbase.txid()), coinbase.tx_out[0].value));
}

TEST_F(Dashboard, GenesisOnlyChainListsNoCoinbase) {
  // The only block is genesis at height 0, so the answer is the same as for an empty store.
  use_fixture_chain(1);
  serve();
  EXPECT_EQ(get("/api/coinbases?n=5").body, "{\n  \"coinbases\": [],\n  \"tip\": 0\n}\n");
}

TEST_F(Dashboard, MempoolListingSortsByFeeRateThenTxidText) {
  node_ = std::make_shared<FakeNode>();
  // Only the first byte is set, so the hex text starts with it and 62 zeros follow.
  auto id = [](std::uint8_t first) {
    hash::Hash h{};
    h[0] = first;
    return h;
  };
  // The fee rates are 100/100 = 1, 300/100 = 3 and 200/200 = 1, so 0x10 comes first. 0x05 and 0x20
  // tie at 1, and the smaller txid text wins. The last entry has weight zero, where a plain
  // division would fail.
  node_->entries = {{id(0x20), 100, 100}, {id(0x10), 300, 100}, {id(0x05), 200, 200}, {id(0x30), 0, 0}};
  // These pay 1 for a weight of 1000 and so sort below the entries at rate 1. They bring the pool
  // to 2104, above the listing cap of 2000.
  for (int i = 0; i < 2100; ++i) node_->entries.push_back({id(0xff), 1, 1000});
  serve();
  const Answer two = get("/api/mempool?n=2");
  // The count stays that of the whole pool, although "n" cuts the list to two.
  EXPECT_EQ(two.body, fmt::format(R"({{
  "count": 2104,
  "txs": [
    {{
      "fee": 300,
      "feerate": 3,
      "txid_le": "10{0}",
      "weight": 100
    }},
    {{
      "fee": 200,
      "feerate": 1,
      "txid_le": "05{0}",
      "weight": 200
    }}
  ]
}}
)",
                                  std::string(62, '0')));
  auto listed = [&](std::string_view target) {
    const std::string body = get(target).body;
    std::size_t count = 0;
    // Moving on by one keeps find from returning the same match again.
    for (std::size_t at = 0; (at = body.find("\"txid_le\"", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  EXPECT_EQ(listed("/api/mempool"), 200u);
  EXPECT_EQ(listed("/api/mempool?n=0"), 200u);
  EXPECT_EQ(listed("/api/mempool?n=word"), 200u);
  // Too large a value is cut to the cap, while the zero and the word above fall back to the
  // default.
  EXPECT_EQ(listed("/api/mempool?n=5000"), 2000u);
}

TEST_F(Dashboard, SyncIsOneCompactLine) {
  node_ = std::make_shared<FakeNode>();
  // Only some fields are set. The progress is a fraction that is shown as a percentage with two
  // decimals, so 0.875 becomes 87.50%, and the block time left unset is shown as the first instant
  // of year 1.
  node_->sync.local_height = 7;
  node_->sync.remote_tip = 8;
  node_->sync.progress = 0.875;
  node_->sync.state = "syncing";
  node_->sync.blocks_per_sec = 1.5;
  node_->peers = {"127.0.0.1:1"};
  serve();
  const Answer sync = get("/api/sync");
  EXPECT_EQ(sync.status, 200u);
  EXPECT_EQ(sync.body,
            R"({"blocks_per_second":1.5,"current_height":7,"is_relay_active":true,"last_block_at":"0001-01-01T00:00:00Z",)"
            R"("progress":"87.50%","remote_tip":8,"status":"syncing"})"
            "\n");
}

TEST_F(Dashboard, SubmitDecodesAndHandsTheTransactionToTheNode) {
  node_ = std::make_shared<FakeNode>();
  serve();
  const std::string hex = sample_tx_hex();
  const std::string txid = common::to_hex(chain::testing::coinbase_tx(7, 1, 5000).txid());
  // The pool count of 1 comes from the fake node's accepted counter, which shows that it is read
  // after the submit.
  EXPECT_EQ(post("/api/tx/submit", R"({"raw_tx_hex":"0x)" + hex + R"("})").body,
            "{\n  \"mempool\": 1,\n  \"ok\": true,\n  \"txid_le\": \"" + txid + "\"\n}\n");
  // From here the node refuses. Its text is passed on with "ok" false, whereas the decoding errors
  // below carry no "ok" member at all.
  node_->refusal = "coinbase not allowed in mempool";
  EXPECT_EQ(post("/api/tx/submit", hex).body,
            "{\n  \"error\": \"coinbase not allowed in mempool\",\n  \"ok\": false\n}\n");
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"0X" + hex, "bad hex"}, {hex + "00", "bad tx"}, {"  ", "empty body"}}) {
    const Answer answer = post("/api/tx/submit", body);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "{\n  \"error\": \"" + error + "\"\n}\n");
  }
  // One accepted and one refused transaction reached the node; the three bodies that failed to
  // decode did not.
  EXPECT_EQ(node_->submitted.size(), 2u);
}

TEST_F(Dashboard, SubmitTakesSixtyFourMebibytesAndNotOneByteMore) {
  node_ = std::make_shared<FakeNode>();
  serve();
  std::string body = sample_tx_hex();
  // Trailing spaces are trimmed before decoding, so padding brings the body to exactly 67108864
  // bytes and leaves the transaction valid.
  body.resize(kSubmitBodyLimit, ' ');
  const Answer exact = post("/api/tx/submit", body);
  EXPECT_EQ(exact.status, 200u);
  EXPECT_NE(exact.body.find("\"ok\": true"), std::string::npos) << exact.body;
  // One more space changes nothing but the length, so the refusal can come only from the limit.
  body.push_back(' ');
  const Answer over = post("/api/tx/submit", body);
  // The oversize answer has status 200 too, so a client must look at "ok" to tell the two cases
  // apart.
  EXPECT_EQ(over.status, 200u);
  EXPECT_EQ(over.body, R"({
  "error": "raw tx submit body too large",
  "limit_bytes": 67108864,
  "marker": "TARVEL_NODE_DIRECT_TX_SUBMIT_BODY_LIMIT_64M_CA=1",
  "ok": false
}
)");
  // Only the body of exact size was handed to the node.
  EXPECT_EQ(node_->submitted.size(), 1u);
}

TEST_F(Dashboard, PostsFromForeignHostsOrOriginsAreRefused) {
  node_ = std::make_shared<FakeNode>();
  // This address only adds a Host name to accept; the server itself still listens on a loopback
  // port chosen by the system.
  serve({.listen_address = "dash.internal:8080"});
  const std::string own = fmt::format("127.0.0.1:{}", server_->port());
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  for (const Row& row : std::vector<Row>{
           {{}, 400},
           {{{"Host", "localhost:1"}}, 400},
           {{{"Host", "[::1]"}}, 400},
           {{{"Host", "dash.internal:8080"}}, 400},
           {{{"Host", "evil.example"}}, 403},
           {{{"Host", "dash.internal:9999"}}, 403},
           {{{"Origin", "http://" + own}}, 400},
           {{{"Origin", "http://evil.example"}}, 403},
           {{{"Origin", "null"}}, 403},
           {{{"Host", "localhost:1"}, {"Origin", "http://127.0.0.1:1"}}, 403},
       }) {
    EXPECT_EQ(ask(Method::post, "/api/tx/submit", "  ", row.headers).status, row.status)
        << (row.headers.empty() ? "" : row.headers[0].first + ": " + row.headers[0].second);
    // The genesis fetch is the other POST that changes something, so it has to give the same
    // status for each row.
    EXPECT_EQ(ask(Method::post, "/api/genesis/fetch", {}, row.headers).status, row.status);
  }
  EXPECT_TRUE(node_->submitted.empty());
}

// A genesis URL served on loopback, counting what it is asked.
class GenesisSource {
 public:
  explicit GenesisSource(std::string body) : body_(std::move(body)) {
    // The handler captures this object, which must therefore stay in place while the server runs.
    // server_ is declared last, so it is destroyed before the body and the counter that the
    // handler uses.
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, [this](common::http::Exchange& exchange) {
      ++requests;
      (void)exchange.respond({200, {}, body_});
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }
  // Atomic because the handler may count on a server thread while the test reads.
  std::atomic<int> requests = 0;

 private:
  std::string body_;
  std::unique_ptr<common::http::Server> server_;
};

std::string url_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast matters because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out.push_back(c);
    } else {
      // Everything but letters and digits is escaped, so "://" becomes %3A%2F%2F and no character
      // of the inner URL can split the outer query.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

TEST_F(Dashboard, GenesisImportFetchesOnlyConfiguredUrlsAndImportsOnce) {
  const params::ChainParams& p = factory_.params();
  // Built from the parameters the chain was opened with, so the imported genesis must equal the
  // factory's own.
  const chain::GenesisJson record{.net = p.net, .chain_id = p.chain_id, .magic = p.magic,
                                  .default_port = p.default_port, .time = p.genesis_time, .bits = p.genesis_bits,
                                  .nonce = p.genesis_nonce, .coinbase_tx_hex = p.genesis_coinbase_tx_hex};
  GenesisSource source(chain::encode_genesis_json(record));
  const std::string configured = source.url("/genesis.json");
  // The spaces around the entry check that configured URLs are trimmed before they are compared.
  serve({.genesis_urls = {" " + configured + " "}});

  // Same host and port with another path, so the refusal shows that the whole URL is compared and
  // not only its server.
  const Answer foreign = post("/api/genesis/fetch?url=" + url_encoded(source.url("/other.json")));
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(foreign.body, "{\n  \"error\": \"genesis url not configured (list it in -genesis-url)\"\n}\n");
  // Zero requests prove that the URL was refused before anything was fetched.
  EXPECT_EQ(source.requests.load(), 0);

  const Answer imported = post("/api/genesis/fetch?url=" + url_encoded(configured));
  EXPECT_EQ(imported.status, 200u);
  // Searching backwards from position 0 makes this a test of the prefix. The genesis object starts
  // with "net", so it keeps its own field order and is not sorted.
  EXPECT_EQ(imported.body.rfind("{\n  \"genesis\": {\n    \"net\": \"mainnet\",", 0), 0u) << imported.body;
  EXPECT_NE(imported.body.find("\n  },\n  \"ok\": true\n}\n"), std::string::npos) << imported.body;
  EXPECT_EQ(source.requests.load(), 1);
  // The import made genesis the head of the chain that was already open.
  EXPECT_EQ(chain_->read()->head().value_or(hash::Hash{}), factory_.genesis().header.hash_le());

  const Answer again = post("/api/genesis/fetch?url=" + url_encoded(configured));
  EXPECT_EQ(again.body, "{\n  \"error\": \"genesis_already_initialized\"\n}\n");
  // The count is still 1, so an initialised chain is noticed before the source is asked again.
  EXPECT_EQ(source.requests.load(), 1);

  // The API form adds a newline, while the file below is served byte for byte.
  EXPECT_EQ(get("/api/genesis").body, chain::encode_genesis_json(record) + "\n");
  const Answer file = get("/genesis.json");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, chain::encode_genesis_json(record));
  EXPECT_NE(get("/api/status").body.find("\"genesis_missing\": false"), std::string::npos);
}

TEST_F(Dashboard, GenesisWithoutItsFileOnDiskIsReported) {
  // Blocks written straight into the store leave no genesis file in the data directory, so the
  // chain has a genesis that the endpoint cannot show.
  use_fixture_chain(1);
  serve();
  EXPECT_EQ(get("/api/genesis").body, "{\n  \"error\": \"genesis_json_missing_on_disk\"\n}\n");
}

TEST_F(Dashboard, RelayMeshAsksEveryGatewayAndKeepsFailuresApart) {
  auto mesh = common::http::Server::start({.listen = "127.0.0.1:0"}, [](common::http::Exchange& exchange) {
    // Answering 404 on other paths means that success proves the gateway's "/ws" path was replaced
    // by "/api/mesh".
    const bool mesh_path = exchange.request().path == "/api/mesh";
    (void)exchange.respond({mesh_path ? 200u : 404u, {}, R"({"nodes":[],"magic":7})"});
  });
  ASSERT_TRUE(mesh) << mesh.error().message();
  node_ = std::make_shared<FakeNode>();
  node_->relay = {.connected = true, .label = "gw", .ok = true};
  const std::string good = fmt::format("ws://127.0.0.1:{}/ws", (*mesh)->port());
  // Nothing is expected to listen on port 1, so the second gateway fails to connect while the
  // first one answers.
  node_->gateway_urls = {good, "ws://127.0.0.1:1/ws"};
  serve();
  const Answer answer = get("/api/relay_mesh");
  // The comparison stops where the error text begins, since its wording depends on the system. The
  // data shows "magic" before "nodes" although the gateway sent them the other way round, because
  // keys are sorted on writing.
  EXPECT_EQ(answer.body.rfind(fmt::format(R"({{
  "gateways": [
    {{
      "data": {{
        "magic": 7,
        "nodes": []
      }},
      "ok": true,
      "url": "{}"
    }},
    {{
      "error": ")",
                                          good),
                              0),
            0u)
      << answer.body;
  // The failed gateway keeps its own entry with its original ws URL, so one failure does not hide
  // the others.
  EXPECT_NE(answer.body.find("\"ok\": false,\n      \"url\": \"ws://127.0.0.1:1/ws\""), std::string::npos) << answer.body;
}

TEST_F(Dashboard, PoolStatusReportsALedgerThatDoesNotLoad) {
  serve({.pool_config = (dir_.path() / "missing.json").string()});
  const std::string path = (dir_.path() / "missing.json").string();
  // A ledger that cannot be opened is reported inside the answer, with the pool shown as disabled.
  // The path appears twice, in the error and on its own.
  EXPECT_EQ(get("/api/pool/status").body, fmt::format(R"({{
  "enabled": false,
  "error": "open {0}: no such file or directory",
  "marker": "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1",
  "path": "{0}"
}}
)",
                                                        path));
}

TEST_F(Dashboard, PoolStatusNeverShowsAToken) {
  pool::Config ledger = pool::testing::small_pool(common::real_clock(), 2);
  const std::filesystem::path path = dir_.path() / "pool.json";
  // The ledger is saved to disk first, because the dashboard is given only its path and loads it
  // from there.
  ASSERT_TRUE(pool::save(path, ledger));
  serve({.pool_config = path.string()});
  const std::string body = get("/api/pool/status").body;
  EXPECT_EQ(body.rfind("{\n  \"enabled\": true,\n  \"path\": \"" + path.string() + "\",\n  \"status\": {", 0), 0u) << body;
  EXPECT_NE(body.find("\"mining_worker_count\": 2"), std::string::npos) << body;
  // An empty token would be found at position 0 of any body, so the search below means something
  // only for a token that has text.
  ASSERT_FALSE(ledger.admin_token.empty());
  EXPECT_EQ(body.find(ledger.admin_token), std::string::npos);
  // Each worker has its own token, so each is searched for in addition to the admin token.
  for (const pool::Worker& worker : ledger.workers) {
    ASSERT_FALSE(worker.token.empty());
    EXPECT_EQ(body.find(worker.token), std::string::npos) << worker.name;
  }
}

TEST(DashboardListen, NonLoopbackNeedsTheExplicitOption) {
  struct Row {
    std::string listen;
    bool allow_public;
    bool allowed;
  };
  for (const Row& row : std::vector<Row>{{"127.0.0.1:8080", false, true},
                                         {"[::1]:8080", false, true},
                                         {"localhost:8080", false, true},
                                         {"0.0.0.0:8080", false, false},
                                         {":8080", false, false},
                                         {"10.0.0.1:8080", false, false},
                                         {"0.0.0.0:8080", true, true}}) {
    auto checked = check_dashboard_listen(row.listen, row.allow_public);
    EXPECT_EQ(checked.has_value(), row.allowed) << row.listen;
    // The refusal must name the address and the option that lifts it, so that an operator can act
    // on the message alone.
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "refusing non-loopback -http " + row.listen +
                                               ": the dashboard has no login (give -http-public to serve it anyway)");
    }
  }
}

}  // namespace
}  // namespace tarvel::dashboard
