// A merchant's private transfer across real processes: a mining node on a pre-mined chain, the
// merchant service (`tarvel merchantd`) on that node, and a webhook receiver on loopback. The
// merchant holds a record of wallet A's address whose wallet directory is A's own; the service
// sends from it to wallet B on an API key's request, its runtime pass confirms the transfer once
// the transaction is mined, and the receiver is told of both steps with signed deliveries.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/hex.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "primitives/mac.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::cli::testing {
namespace {

namespace json = common::json_view;

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kAmount = 100'000'000;

// One webhook request as the receiver got it.
struct Delivery {
  std::string event_id;
  std::string timestamp;
  std::string signature;
  std::string body;
};

// Whether the delivery's signature is the one its endpoint's secret makes: "t=<timestamp>,v1=<tag>",
// the timestamp that of the request, the tag HMAC-SHA-256 keyed with the secret's text over the
// timestamp, "." and the body.
::testing::AssertionResult validly_signed(const Delivery& delivery, std::string_view secret) {
  const std::string signed_text = delivery.timestamp + "." + delivery.body;
  const std::string expected =
      "t=" + delivery.timestamp + ",v1=" +
      common::to_hex(primitives::hmac_sha256(common::as_bytes(secret), common::as_bytes(signed_text)));
  if (!delivery.timestamp.empty() && delivery.signature == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "event " << delivery.event_id << " signed \"" << delivery.signature
                                       << "\" at \"" << delivery.timestamp << "\"; expected \"" << expected << "\"";
}

// An HTTP server on 127.0.0.1 that keeps every request it gets and answers 204.
class WebhookReceiver {
 public:
  WebhookReceiver() {
    auto started = common::http::Server::start({.listen = "127.0.0.1:0"}, [this](common::http::Exchange& exchange) {
      const common::http::Request& request = exchange.request();
      auto body = exchange.read_body(1 << 20);
      const auto header = [&](std::string_view name) { return std::string(request.headers.get(name).value_or("")); };
      {
        std::lock_guard lock(mutex_);
        deliveries_.push_back({header("X-Tarvel-Event-Id"), header("X-Tarvel-Timestamp"),
                               header("X-Tarvel-Signature"), body ? *body : "<unreadable body>"});
      }
      (void)exchange.respond({.status = 204});
    });
    EXPECT_TRUE(started) << started.error().message();
    if (started) server_ = std::move(*started);
  }

  std::string url() const { return server_ ? "http://" + server_->address() + "/hooks" : ""; }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;  // guarded by mutex_
  std::unique_ptr<common::http::Server> server_;  // last: stops before the list goes
};

// An answer of the merchant service: its status and its body.
struct Answer {
  unsigned status = 0;
  std::string body;
};
// The start of a body for a failure message: a transfer's raw transaction alone runs to megabytes.
std::string shown(std::string_view body) {
  constexpr std::size_t kShown = 4096;
  if (body.size() <= kShown) return std::string(body);
  return std::string(body.substr(0, kShown)) + "... (" + std::to_string(body.size()) + " bytes)";
}
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.status << ' ' << shown(answer.body);
}

// `tarvel merchantd` on a free loopback port over `node`, with an admin token and a data key (so
// webhook secrets are sealed at rest) of its own, webhooks allowed to loopback, and its runtime pass
// and webhook deliveries once a second. Its output goes to logs/merchantd.log when the object goes.
class MerchantService {
 public:
  MerchantService(const RunDir& run, const NodeProcess& node)
      : log_path_(run.logs() / "merchantd.log"),
        admin_token_(write_secret_file(run.path() / "admin-token", 16)),
        port_(free_port()),
        process_({"merchantd", "-http", "127.0.0.1:" + std::to_string(port_), "-data-dir",
                  (run.path() / "merchantd").string(), "-rpc", node.rpc_url(), "-rpc-token-file",
                  run.token_file().string(), "-admin-token-file", (run.path() / "admin-token").string(),
                  "-data-encryption-key-file", data_key_file(run), "-webhook-allow-networks", "127.0.0.0/8",
                  "-background-sync-interval", "1s", "-webhook-interval", "1s"}) {}

  ~MerchantService() {
    if (!process_.exited()) process_.signal(SIGKILL);
    std::ofstream(log_path_, std::ios::app) << process_.rest();
  }

  const std::string& admin_token() const { return admin_token_; }

  // A request with `token` (an API key, or the admin token) in the X-API-Key header when it is not
  // empty; a transport failure is status 0 with the error's text.
  Answer get(std::string_view path, std::string_view token) const {
    return call(common::http::Method::get, path, token);
  }
  Answer post(std::string_view path, std::string_view token, std::string_view body) const {
    return call(common::http::Method::post, path, token, body);
  }

  // The next line of the service's output holding `text` (earlier lines are passed over); nullopt
  // when none came within `patience`.
  std::optional<std::string> next_line(std::string_view text, std::chrono::milliseconds patience) {
    return process_.wait_for_line(text, patience);
  }

  // SIGTERM, then waits for the end (step "stop merchantd"); the exit status, -1 when it overran.
  int stop(StepWaiter& waiter) {
    process_.signal(SIGTERM);
    if (!waiter.until("stop merchantd", [&] { return process_.exited().has_value(); })) return -1;
    return *process_.exited();
  }

 private:
  // One request; `token` goes in the X-API-Key header when not empty.
  Answer call(common::http::Method method, std::string_view path, std::string_view token = "",
              std::string_view body = "") const {
    const std::string url = base_ + std::string(path);
    common::http::ClientRequest request{.method = method, .url = url, .body = body};
    if (!token.empty()) request.headers.set("X-API-Key", token);
    if (method == common::http::Method::post) request.headers.set("Content-Type", "application/json");
    auto answer = client_.send(request);
    if (!answer) return {0, answer.error().message()};
    return {answer->status, std::move(answer->body)};
  }
  static std::string data_key_file(const RunDir& run) {
    const std::filesystem::path path = run.path() / "data-key";
    write_secret_file(path, 32);
    return path.string();
  }

  std::filesystem::path log_path_;
  std::string admin_token_;
  std::uint16_t port_;
  std::string base_ = "http://127.0.0.1:" + std::to_string(port_);
  // A transfer's request builds its proofs before it is answered: the client waits a step's limit.
  common::http::Client client_{{.timeout = kStepLimit}};
  Process process_;
};

// A JSON object of text and unsigned members, in the order given.
using Member = std::pair<std::string_view, std::variant<std::string_view, std::uint64_t>>;
std::string object_of(std::initializer_list<Member> members) {
  common::JsonWriter w;
  w.begin_object();
  for (const auto& [name, value] : members) std::visit([&](const auto& v) { w.field(name, v); }, value);
  w.end_object();
  auto text = w.finish();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// The members of the answer's JSON object that the test reads.
struct Transfer {
  std::string id;
  std::string wallet_id;
  std::string to_address;
  std::uint64_t amount = 0;
  std::string state;
  std::string txid;
  std::optional<json::Value> raw_tx_hex;
};
common::Status read_json(json::Value value, Transfer& out) {
  return json::Fields::of(value, "Transfer")
      .field("id", out.id)
      .field("wallet_id", out.wallet_id)
      .field("to_address", out.to_address)
      .field("amount", out.amount)
      .field("state", out.state)
      .field("txid", out.txid)
      .field("raw_tx_hex", out.raw_tx_hex)
      .finish();
}

struct EventRow {
  std::string id;
  std::string type;
  std::string object_id;
};
common::Status read_json(json::Value value, EventRow& out) {
  return json::Fields::of(value, "Event")
      .field("id", out.id)
      .field("type", out.type)
      .field("object_id", out.object_id)
      .finish();
}

// The value at `path` (member names of nested objects) in the JSON `text`; nullopt when the text
// is no JSON or a step is missing. The value views `text`.
std::optional<json::Value> at(std::string_view text, std::initializer_list<std::string_view> path) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  json::Value here = *value;
  for (std::string_view name : path) {
    if (here.kind != json::Kind::object) return std::nullopt;
    const auto members = json::members(here);
    const auto found = std::ranges::find(members, name, &std::pair<std::string, json::Value>::first);
    if (found == members.end()) return std::nullopt;
    here = found->second;
  }
  return here;
}

// The value at `path` decoded as T; T's zero value when it is missing or does not fit.
template <typename T = std::string>
T read_at(std::string_view text, std::initializer_list<std::string_view> path = {}) {
  T out{};
  if (auto value = at(text, path)) (void)json::decode(*value, out);
  return out;
}

class MerchantTransfer : public ::testing::Test {
 protected:
  // The merchant's first API key and the id of its wallet record of A's address; the service keeps
  // no wallet files for such a record, so the test puts A's own directory where the record's files
  // belong (A's wallet file names its database absolutely). Empty, with a test failure, when a
  // step failed.
  struct Shop {
    std::string key;
    std::string wallet_id;
  };
  Shop open_shop(const MerchantService& merchantd, const std::string& a, std::string_view folder = "a",
                 std::uint64_t least_balance = kPreminedBlocks * 5'000'000'000ull) {
    const Answer registered =
        merchantd.post("/api/v1/admin/register", merchantd.admin_token(), object_of({{"name", "Shop"}}));
    EXPECT_EQ(registered.status, 201u) << registered;
    const std::string key = read_at(registered.body, {"api_key", "plaintext"});
    EXPECT_FALSE(key.empty()) << registered;
    const Answer attached =
        merchantd.post("/api/v1/wallets", key, object_of({{"label", "A"}, {"mode", "client_address"}, {"address", a}}));
    EXPECT_EQ(attached.status, 201u) << attached;
    const std::string wallet_id = read_at(attached.body, {"wallet", "id"});
    const std::filesystem::path wallet_dir = read_at(attached.body, {"wallet", "wallet_dir"});
    if (key.empty() || wallet_id.empty() || wallet_dir.empty()) {
      ADD_FAILURE() << attached;
      return {};
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(wallet_dir))) << wallet_dir;
    std::filesystem::create_directories(wallet_dir.parent_path());
    std::filesystem::create_directory_symlink(run_.path() / folder, wallet_dir);
    const Answer synced = merchantd.post("/api/v1/wallets/" + wallet_id + "/sync", key, "");
    EXPECT_EQ(synced.status, 200u) << synced;
    EXPECT_EQ(read_at(synced.body, {"address"}), a) << synced;
    EXPECT_GE(read_at<std::uint64_t>(synced.body, {"balance"}), least_balance) << synced;
    return {key, wallet_id};
  }

  // The chain of the run's folder "m": blocks paying `a`, whose outputs make the rings, then, from
  // one target spacing apart up to now, `shop_outputs` blocks paying the shop wallet `s` one
  // output each; kPreminedBlocks in all. False, with a test failure, when it could not be mined.
  bool premine_for_shop(const std::string& a, const std::string& s, int shop_outputs) {
    const common::Time now = common::real_clock().now();
    const auto spacing = std::chrono::seconds(mainnet().target_spacing);
    auto premined = premine({run_.path() / "m", a, kPreminedBlocks - shop_outputs, now - shop_outputs * spacing});
    if (premined) premined = premine({run_.path() / "m", s, shop_outputs, now});
    EXPECT_TRUE(premined) << premined.error().message();
    return premined.has_value();
  }

  // A copy of the wallet `s` restored from its words into the run's folder "s-copy" (an operator's
  // second copy of the shop wallet), synced through `node`, sends kAmount to `to` through it from
  // its one output; the transaction's id, nullopt (with a test failure) when a step failed.
  std::optional<muroknative::Hash32> sent_from_a_copy(const NewWallet& s, const std::string& to,
                                                      const NodeProcess& node) {
    restore_wallet(run_, "s-copy", s.words);
    const ProgramRun synced =
        run_logged(run_, wallet_args(run_, "ringwallet-sync", "s-copy", node, {"-progress=false"}));
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
    const ProgramRun sent = run_logged(
        run_, wallet_args(run_, "ringwallet-send", "s-copy", node, {"-to", to, "-amount", std::to_string(kAmount)}));
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    auto txid = rpcclient::parse_hex32(labelled(sent.out, "txid"));
    EXPECT_TRUE(txid) << sent.out;
    if (!txid) return std::nullopt;
    return *txid;
  }

  RunDir run_;
  StepWaiter waiter_;
};

TEST_F(MerchantTransfer, AnAPIKeyPaysFromAClientWalletAndTheRuntimePassConfirmsItWithSignedWebhooks) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b");
  ASSERT_FALSE(a.empty() || b.empty());
  auto premined = premine({run_.path() / "m", a, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  // m's mints pay A as well, so that B holds nothing but what the merchant sends it.
  NodeProcess m(run_, "m", run_.path() / "m",
                {"-mine", "-mine-address", a, "-mine-every", "60s", "-mine-startup-jitter", "0", "-mine-tick-jitter",
                 "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  ASSERT_TRUE(waiter_.until("m serves the pre-mined chain", [&] {
    auto count = m.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  })) << "logs in " << run_.logs();

  MerchantService merchantd(run_, m);
  ASSERT_TRUE(waiter_.until("merchantd answers", [&] { return merchantd.get("/livez", "").status == 200; }));

  // The operator registers a merchant and hands its first API key over; it records A's address.
  const Shop shop = open_shop(merchantd, a);
  ASSERT_FALSE(shop.key.empty() || shop.wallet_id.empty());
  const std::string& key = shop.key;
  const std::string& wallet_id = shop.wallet_id;

  // The merchant's webhook endpoint on loopback, for its transfers' events.
  WebhookReceiver receiver;
  const Answer hooked =
      merchantd.post("/api/v1/webhooks", key, object_of({{"url", receiver.url()}, {"event_filter", "transfer.*"}}));
  ASSERT_EQ(hooked.status, 201u) << hooked;
  const std::string secret = read_at(hooked.body, {"secret"});
  ASSERT_FALSE(secret.empty()) << hooked;

  // The API key pays B from A.
  const Answer created = merchantd.post(
      "/api/v1/transfers", key,
      object_of({{"wallet_id", wallet_id}, {"to_address", b}, {"amount", kAmount}, {"idempotency_key", "e2e-pay-b"}}));
  ASSERT_EQ(created.status, 201u) << created;
  const auto transfer = read_at<Transfer>(created.body, {"transfer"});
  EXPECT_EQ(transfer.state, "pending") << created;
  EXPECT_EQ(transfer.wallet_id, wallet_id);
  EXPECT_EQ(transfer.to_address, b);
  EXPECT_EQ(transfer.amount, kAmount);
  EXPECT_FALSE(transfer.raw_tx_hex) << created;
  auto txid = rpcclient::parse_hex32(transfer.txid);
  ASSERT_TRUE(txid) << created;

  // The next block holds it and a runtime pass confirms it; the receiver hears of both steps.
  // A delivery names its event; the type is the events list's.
  std::vector<Delivery> deliveries;
  std::map<std::string, EventRow> events;  // by id
  const auto delivered = [&](std::string_view type) {
    return std::ranges::any_of(deliveries, [&](const Delivery& d) { return events[d.event_id].type == type; });
  };
  ASSERT_TRUE(waiter_.until("the receiver gets transfer.created and transfer.confirmed", [&] {
    deliveries = receiver.deliveries();
    for (EventRow& event : read_at<std::vector<EventRow>>(merchantd.get("/api/v1/events", key).body)) {
      events[event.id] = std::move(event);
    }
    return delivered("transfer.created") && delivered("transfer.confirmed");
  })) << "logs in " << run_.logs();
  // Each delivery is one of the two steps of this transfer, signed, and carries the transfer as it
  // was then.
  const std::map<std::string, std::string> state_after{{"transfer.created", "pending"},
                                                       {"transfer.confirmed", "confirmed"}};
  for (const Delivery& delivery : deliveries) {
    EXPECT_TRUE(validly_signed(delivery, secret));
    const auto payload = read_at<Transfer>(delivery.body);
    const EventRow& event = events[delivery.event_id];
    EXPECT_EQ(event.object_id, transfer.id) << "event " << delivery.event_id;
    const auto step = state_after.find(event.type);
    ASSERT_NE(step, state_after.end()) << "event " << delivery.event_id << ": " << shown(delivery.body);
    EXPECT_EQ(payload.state, step->second) << step->first << ": " << shown(delivery.body);
    EXPECT_EQ(payload.id, transfer.id) << shown(delivery.body);
    EXPECT_FALSE(payload.raw_tx_hex) << shown(delivery.body);
  }
  const Answer detail = merchantd.get("/api/v1/transfers/" + transfer.id, key);
  ASSERT_EQ(detail.status, 200u) << detail;
  EXPECT_EQ(read_at<Transfer>(detail.body).state, "confirmed") << detail;
  auto status = m.rpc().get_tx_status(*txid);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->location, "chain_muroknative");

  // A's send journal, written by the service, has the transaction confirmed.
  {
    auto opened = wallet::open_ring_sqlite(run_.path() / "a");
    ASSERT_TRUE(opened) << opened.error().message();
    auto sent = opened->store->list_sent_transactions(0);
    ASSERT_TRUE(sent) << sent.error().message();
    const auto entry = std::ranges::find(*sent, *txid, &wallet::SentTransaction::txid);
    ASSERT_NE(entry, sent->end());
    EXPECT_EQ(entry->state, "confirmed");
  }
  // B, synced through the node, holds exactly the amount.
  const ProgramRun b_synced =
      run_logged(run_, {"ringwallet-sync", "-walletdir", (run_.path() / "b").string(), "-rpc", m.rpc_url(),
                        "-rpc-token-file", run_.token_file().string(), "-progress=false"});
  ASSERT_EQ(b_synced.status, 0) << b_synced.out << b_synced.err;
  {
    auto opened = wallet::open_ring_sqlite(run_.path() / "b");
    ASSERT_TRUE(opened) << opened.error().message();
    auto outputs = opened->store->list_recent_outputs(0);
    ASSERT_TRUE(outputs) << outputs.error().message();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->front().amount, kAmount);
  }

  EXPECT_EQ(merchantd.stop(waiter_), 0);
  EXPECT_EQ(m.stop(waiter_), 0);
}

// Two payouts wait in the node's pool when the node is killed (kill -9) and restarted with an empty
// pool: the service's next runtime pass puts both back, from their stored bytes, without any
// command, and the passes after it send nothing again (a re-send waits ten minutes). Killed and
// restarted again within those ten minutes, the node held the payouts and lost them, which is no
// refusal to wait out: they are back within a pass.
TEST_F(MerchantTransfer, NodeRestartsPutThePendingPayoutsBackAndOnesItHeldAndLostAreSentAtOnce) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b");
  ASSERT_FALSE(a.empty() || b.empty());
  auto premined = premine({run_.path() / "m", a, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  NodeProcess m(run_, "m", run_.path() / "m");  // mines nothing: the payouts stay in its pool
  const auto serves_the_chain = [&] {
    auto count = m.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  };
  ASSERT_TRUE(waiter_.until("m serves the pre-mined chain", serves_the_chain)) << "logs in " << run_.logs();
  MerchantService merchantd(run_, m);
  ASSERT_TRUE(waiter_.until("merchantd answers", [&] { return merchantd.get("/livez", "").status == 200; }));
  const Shop shop = open_shop(merchantd, a);
  ASSERT_FALSE(shop.key.empty() || shop.wallet_id.empty());

  std::vector<muroknative::Hash32> txids;
  for (const char* key : {"restart-pay-1", "restart-pay-2"}) {
    const Answer created = merchantd.post(
        "/api/v1/transfers", shop.key,
        object_of({{"wallet_id", shop.wallet_id}, {"to_address", b}, {"amount", kAmount}, {"idempotency_key", key}}));
    ASSERT_EQ(created.status, 201u) << created;
    const auto transfer = read_at<Transfer>(created.body, {"transfer"});
    EXPECT_EQ(transfer.state, "pending") << created;
    auto txid = rpcclient::parse_hex32(transfer.txid);
    ASSERT_TRUE(txid) << created;
    txids.push_back(*txid);
  }
  const auto in_pool = [&](const muroknative::Hash32& txid) {
    auto status = m.rpc().get_tx_status(txid);
    return status && status->location == "mempool_v21";
  };
  for (const auto& txid : txids) ASSERT_TRUE(in_pool(txid)) << common::to_hex(txid);

  ASSERT_EQ(m.kill(waiter_), 128 + SIGKILL);
  m.restart();
  ASSERT_TRUE(waiter_.until("m serves the chain again", serves_the_chain)) << "logs in " << run_.logs();
  ASSERT_FALSE(in_pool(txids[0]) || in_pool(txids[1])) << "the restarted node kept its pool";

  // No command: the runtime pass sends each again, once, with a line each.
  std::set<std::string> resent;
  for (int n = 0; n < 2; ++n) {
    const auto line = merchantd.next_line("again: the node had lost it",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
    ASSERT_TRUE(line) << "logs in " << run_.logs();
    for (const auto& txid : txids) {
      if (line->find(common::to_hex(txid)) != std::string::npos) resent.insert(common::to_hex(txid));
    }
  }
  EXPECT_EQ(resent.size(), 2u);
  ASSERT_TRUE(waiter_.until("m holds both payouts again", [&] { return in_pool(txids[0]) && in_pool(txids[1]); }))
      << "logs in " << run_.logs();

  // Three passes later the node still holds both, and nothing was sent again.
  std::set<std::string> passes;
  ASSERT_TRUE(waiter_.until("three more runtime passes", [&] {
    passes.insert(read_at(merchantd.get("/healthz", "").body, {"runtime", "last_pass_at"}));
    return passes.size() >= 4;
  }));
  // (What the passes printed is all in the pipe by now: a second is enough to read it.)
  EXPECT_FALSE(merchantd.next_line("again: the node had lost it", std::chrono::seconds(1)));
  for (const auto& txid : txids) EXPECT_TRUE(in_pool(txid)) << common::to_hex(txid);

  ASSERT_EQ(m.kill(waiter_), 128 + SIGKILL);
  m.restart();
  ASSERT_TRUE(waiter_.until("m serves the chain again", serves_the_chain)) << "logs in " << run_.logs();
  const auto lost_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiter_.until("m holds both payouts again", [&] { return in_pool(txids[0]) && in_pool(txids[1]); }))
      << "logs in " << run_.logs();
  std::cout << "both payouts back in the pool " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost_at)
                           .count()) +
                   " ms after the second restart\n";
  EXPECT_TRUE(merchantd.next_line("again at once: the node held it and lost it", std::chrono::seconds(1)));

  EXPECT_EQ(merchantd.stop(waiter_), 0);
  EXPECT_EQ(m.stop(waiter_), 0);
}

// The shop wallet S holds one output. A payout spends it and waits in the node's pool; the node
// restarts with an empty pool, and a copy of S restored from its words (a second copy of the shop
// wallet, as an operator's command line holds) spends that output first. The service's re-send of
// the payout meets a pool conflict, and the node keeps a record of that refusal: a passing one, as
// the conflicting transaction may yet leave the pool. Pass after pass, the payout stays "pending"
// with its input held and its journal entry open, and no "transfer.failed" is written.
TEST_F(MerchantTransfer, APayoutRefusedForAPoolConflictStaysPendingWithItsInputHeld) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b");
  const NewWallet s = init_wallet_with_words(run_, "s");
  ASSERT_FALSE(a.empty() || b.empty() || s.address.empty());
  ASSERT_TRUE(premine_for_shop(a, s.address, 1));
  NodeProcess m(run_, "m", run_.path() / "m");  // mines nothing: the conflict stays in its pool
  const auto serves_the_chain = [&] {
    auto count = m.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  };
  ASSERT_TRUE(waiter_.until("m serves the pre-mined chain", serves_the_chain)) << "logs in " << run_.logs();

  Transfer payout;
  std::string key;
  {
    MerchantService merchantd(run_, m);
    ASSERT_TRUE(waiter_.until("merchantd answers", [&] { return merchantd.get("/livez", "").status == 200; }));
    const Shop shop = open_shop(merchantd, s.address, "s", 5'000'000'000ull);
    ASSERT_FALSE(shop.key.empty() || shop.wallet_id.empty());
    key = shop.key;
    const Answer created = merchantd.post("/api/v1/transfers", shop.key,
                                          object_of({{"wallet_id", shop.wallet_id},
                                                     {"to_address", b},
                                                     {"amount", kAmount},
                                                     {"idempotency_key", "conflict-pay"}}));
    ASSERT_EQ(created.status, 201u) << created;
    payout = read_at<Transfer>(created.body, {"transfer"});
    ASSERT_EQ(payout.state, "pending") << created;
    EXPECT_EQ(merchantd.stop(waiter_), 0);
  }
  auto payout_txid = rpcclient::parse_hex32(payout.txid);
  ASSERT_TRUE(payout_txid) << payout.txid;

  ASSERT_EQ(m.kill(waiter_), 128 + SIGKILL);
  m.restart();
  ASSERT_TRUE(waiter_.until("m serves the chain again", serves_the_chain)) << "logs in " << run_.logs();

  // The copy of S spends the output first.
  const auto conflict = sent_from_a_copy(s, a, m);
  ASSERT_TRUE(conflict);

  MerchantService merchantd(run_, m);
  const auto status_of = [&](const muroknative::Hash32& txid) {
    auto status = m.rpc().get_tx_status(txid);
    return status ? status->location : status.error().message();
  };
  // The node holds a record of its refusal of the re-send; then three passes more.
  ASSERT_TRUE(waiter_.until("merchantd sends the payout again and the node refuses it",
                            [&] { return status_of(*payout_txid) == "rejected"; }))
      << "logs in " << run_.logs();
  std::set<std::string> passes;
  ASSERT_TRUE(waiter_.until("three more runtime passes", [&] {
    passes.insert(read_at(merchantd.get("/healthz", "").body, {"runtime", "last_pass_at"}));
    return passes.size() >= 4;
  }));

  EXPECT_EQ(status_of(*conflict), "mempool_v21");
  const Answer detail = merchantd.get("/api/v1/transfers/" + payout.id, key);
  ASSERT_EQ(detail.status, 200u) << detail;
  EXPECT_EQ(read_at<Transfer>(detail.body).state, "pending") << detail;
  for (const EventRow& event : read_at<std::vector<EventRow>>(merchantd.get("/api/v1/events", key).body)) {
    EXPECT_NE(event.type, "transfer.failed") << "event " << event.id;
  }
  auto opened = wallet::open_ring_sqlite(run_.path() / "s");
  ASSERT_TRUE(opened) << opened.error().message();
  auto frozen = opened->store->list_frozen();
  ASSERT_TRUE(frozen) << frozen.error().message();
  EXPECT_EQ(frozen->size(), 1u) << "the payout's one input is held";
  auto sent = opened->store->list_sent_transactions(0);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto entry = std::ranges::find(*sent, *payout_txid, &wallet::SentTransaction::txid);
  ASSERT_NE(entry, sent->end());
  EXPECT_EQ(entry->state, "pending");

  EXPECT_EQ(merchantd.stop(waiter_), 0);
  EXPECT_EQ(m.stop(waiter_), 0);
}

// Two payouts fail for good at once (a fee under the node's relay floor): their journal entries
// are "rejected" and their inputs free again, among the shop's eight outputs. A stream of payouts
// follows while the runtime pass, whose wallet sync refreshes the journal, runs every second: each
// builds from whichever output it draws, the refused payouts' included, and none fails; each
// transaction holds one reservation, for the output it spends, and that output stays frozen.
TEST_F(MerchantTransfer, EveryPayoutKeepsItsOwnClaimBesideRefusedOnesAndTheRuntimePass) {
  constexpr int kShopOutputs = 8;
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b"), s = init_wallet(run_, "s");
  ASSERT_FALSE(a.empty() || b.empty() || s.empty());
  ASSERT_TRUE(premine_for_shop(a, s, kShopOutputs));
  NodeProcess m(run_, "m", run_.path() / "m");  // mines nothing: every payout waits in its pool
  ASSERT_TRUE(waiter_.until("m serves the pre-mined chain",
                            [&] {
                              auto count = m.rpc().get_block_count();
                              return count && *count >= std::uint64_t(kPreminedBlocks);
                            }))
      << "logs in " << run_.logs();
  MerchantService merchantd(run_, m);
  ASSERT_TRUE(waiter_.until("merchantd answers", [&] { return merchantd.get("/livez", "").status == 200; }));
  const Shop shop = open_shop(merchantd, s, "s", kShopOutputs * 5'000'000'000ull);
  ASSERT_FALSE(shop.key.empty() || shop.wallet_id.empty());
  const auto pay = [&](std::string_view key, std::string_view fee_mode) {
    return merchantd.post("/api/v1/transfers", shop.key,
                          object_of({{"wallet_id", shop.wallet_id},
                                     {"to_address", b},
                                     {"amount", kAmount},
                                     {"fee_mode", fee_mode},
                                     {"manual_fee", std::uint64_t{1}},
                                     {"idempotency_key", key}}));
  };

  for (const char* key : {"refused-1", "refused-2"}) {
    const Answer refused = pay(key, "manual");
    ASSERT_EQ(refused.status, 400u) << refused;
    EXPECT_EQ(read_at<Transfer>(refused.body, {"transfer"}).state, "failed") << refused;
    EXPECT_NE(read_at(refused.body, {"error"}).find("policy_feerate"), std::string::npos) << refused;
  }
  const auto shop_wallet = [&] {
    auto opened = wallet::open_ring_sqlite(run_.path() / "s");
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  };
  {
    const std::vector<wallet::SentTransaction> journal = shop_wallet().store->list_sent_transactions(0).value();
    ASSERT_EQ(journal.size(), 2u);
    for (const wallet::SentTransaction& entry : journal) EXPECT_EQ(entry.state, "rejected");
    EXPECT_TRUE(shop_wallet().store->list_frozen().value().empty());
  }

  std::vector<std::string> paid;
  for (int n = 0; n < kShopOutputs - 2; ++n) {
    const Answer created = pay("stream-" + std::to_string(n), "auto");
    ASSERT_EQ(created.status, 201u) << created << "\nlogs in " << run_.logs();
    const auto transfer = read_at<Transfer>(created.body, {"transfer"});
    EXPECT_EQ(transfer.state, "pending") << created;
    paid.push_back(transfer.id);
  }

  // Each payout's one reservation names the output its transaction spends, which stays frozen.
  SQLite::Database store((run_.path() / "merchantd" / "merchantd.sqlite").string(), SQLite::OPEN_READONLY);
  const auto spendable_key_images = [&] {
    std::map<std::uint64_t, common::Bytes> key_images;
    const auto unspent = shop_wallet().store->list_unspent_key_images().value();
    for (const wallet::KeyImageSource& output : unspent) key_images[output.gidx] = output.key_image;
    return key_images;
  }();
  std::set<std::uint64_t> reserved;
  for (const std::string& id : paid) {
    SQLite::Statement row(store, "SELECT raw_tx_hex FROM transfers WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.executeStep()) << id;
    auto tx = rpcclient::parse_ring_tx(row.getColumn(0).getString());
    ASSERT_TRUE(tx) << id << ": " << tx.error().message();
    ASSERT_EQ(tx->vin.size(), 1u) << id;
    SQLite::Statement reservations(store,
                                   "SELECT gidx, key_image, state FROM input_reservations WHERE transfer_id = ?1");
    reservations.bind(1, id);
    std::vector<std::uint64_t> gidxs;
    while (reservations.executeStep()) {
      const auto gidx = static_cast<std::uint64_t>(reservations.getColumn(0).getInt64());
      gidxs.push_back(gidx);
      EXPECT_EQ(reservations.getColumn(1).getString(), common::to_hex(tx->vin[0].key_image)) << id;
      EXPECT_EQ(reservations.getColumn(2).getString(), "broadcasted") << id;
      EXPECT_EQ(spendable_key_images.at(gidx), common::Bytes(tx->vin[0].key_image.begin(), tx->vin[0].key_image.end()))
          << id << " reserves gidx " << gidx;
    }
    ASSERT_EQ(gidxs.size(), 1u) << id;
    reserved.insert(gidxs[0]);
  }
  std::set<std::uint64_t> frozen;
  const std::vector<wallet::OwnedOutput> frozen_outputs = shop_wallet().store->list_frozen().value();
  for (const wallet::OwnedOutput& output : frozen_outputs) frozen.insert(output.gidx);
  EXPECT_EQ(frozen, reserved);
  EXPECT_FALSE(merchantd.next_line("wallet build refused", std::chrono::seconds(1)));

  EXPECT_EQ(merchantd.stop(waiter_), 0);
  EXPECT_EQ(m.stop(waiter_), 0);
}

// The shop wallet S holds one output; a payout P spends it and waits in the pool of merchantd's node
// M, and fails as the two-hour drop fails a payout the node lost (written so here: two hours cannot
// pass in a test). A peer mines P after all, and merchantd says it is paid. Then M switches to the
// heavier branch of node B, where another transaction X spent S's output (a copy of S restored from
// its words sent it), and restarts, so it answers "not_found" for P with its pool and refusals
// gone. The next pass says P is not paid now, naming X and its height, and lets go of P's entry:
// P can never be mined while X's block stands.
TEST_F(MerchantTransfer, AFailedPayoutSaidPaidWhoseInputABranchSpentElsewhereIsNotPaidNowAtTheNextPass) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b"), miner = init_wallet(run_, "c");
  const NewWallet s = init_wallet_with_words(run_, "s");
  ASSERT_FALSE(a.empty() || b.empty() || miner.empty() || s.address.empty());
  ASSERT_TRUE(premine_for_shop(a, s.address, 1));
  // B's branch and the two helpers start from the fork: the block that paid S.
  for (const char* copy : {"b", "h", "hb"}) {
    std::filesystem::copy(run_.path() / "m", run_.path() / copy, std::filesystem::copy_options::recursive);
  }
  // Mines at once and then every `every`, while a peer is connected.
  const auto mining = [&](std::string every) {
    return std::vector<std::string>{"-mine",       "-mine-address",     miner,
                                    "-mine-every", std::move(every),    "-mine-startup-jitter",
                                    "0",           "-mine-tick-jitter", "0"};
  };
  const auto tip_of = [](const NodeProcess& node) { return node.rpc().get_block_count().value_or(0); };
  const auto location_of = [](const NodeProcess& node, const muroknative::Hash32& txid) {
    auto status = node.rpc().get_tx_status(txid);
    return status ? *status : rpcclient::TxStatus{.location = status.error().message()};
  };
  const auto serves_the_fork = [&](const NodeProcess& node) {
    return waiter_.until(node.name() + " serves the chain",
                         [&] { return tip_of(node) >= std::uint64_t(kPreminedBlocks); });
  };

  // P waits in M's pool; merchantd stops. M mines once a peer connects, a block each 20 s, so its
  // branch past the fork is short.
  std::optional<NodeProcess> m;
  m.emplace(run_, "m", run_.path() / "m", mining("20s"));
  ASSERT_TRUE(serves_the_fork(*m)) << "logs in " << run_.logs();
  Transfer payout;
  std::string key;
  {
    MerchantService merchantd(run_, *m);
    ASSERT_TRUE(waiter_.until("merchantd answers", [&] { return merchantd.get("/livez", "").status == 200; }));
    const Shop shop = open_shop(merchantd, s.address, "s", 5'000'000'000ull);
    ASSERT_FALSE(shop.key.empty() || shop.wallet_id.empty());
    key = shop.key;
    const Answer created = merchantd.post(
        "/api/v1/transfers", shop.key,
        object_of({{"wallet_id", shop.wallet_id}, {"to_address", b}, {"amount", kAmount}, {"idempotency_key", "p"}}));
    ASSERT_EQ(created.status, 201u) << created;
    payout = read_at<Transfer>(created.body, {"transfer"});
    ASSERT_EQ(payout.state, "pending") << created;
    EXPECT_EQ(merchantd.stop(waiter_), 0);
  }
  const auto p = rpcclient::parse_hex32(payout.txid);
  ASSERT_TRUE(p) << payout.txid;
  ASSERT_EQ(location_of(*m, *p).location, "mempool_v21");

  // P fails as the two-hour drop leaves a payout: its row, its reservation, its journal entry
  // closed and its input let go.
  {
    SQLite::Database store((run_.path() / "merchantd" / "merchantd.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement failed(store,
                             "UPDATE transfers SET state = 'failed', last_status = 'expired_dropped', "
                             "last_error = ?2 WHERE id = ?1");
    failed.bind(1, payout.id);
    failed.bind(2, "pending tx not found in mempool or chain after CR5S TTL; funds released by wallet refresh");
    ASSERT_EQ(failed.exec(), 1);
    SQLite::Statement released(store, "UPDATE input_reservations SET state = 'released' WHERE transfer_id = ?1");
    released.bind(1, payout.id);
    ASSERT_EQ(released.exec(), 1);
    ASSERT_TRUE(wallet::update_sent_murok_native_state(run_.path() / "s", *p, wallet::kSentStateRejected,
                                                       "expired_dropped", "dropped"));
    ASSERT_TRUE(wallet::clear_ring_wallet_frozen_for_tx(run_.path() / "s", *p));
  }

  // A peer connects and M mines P; then merchantd says P is paid.
  {
    NodeProcess helper(run_, "h", run_.path() / "h", {"-connect", m->p2p_address()});
    ASSERT_TRUE(waiter_.until("m mines p", [&] { return location_of(*m, *p).location == "chain_muroknative"; }))
        << "logs in " << run_.logs();
    EXPECT_EQ(helper.stop(waiter_), 0);
  }
  EXPECT_EQ(m->stop(waiter_), 0);
  m.emplace(run_, "m-alone", run_.path() / "m");
  ASSERT_TRUE(serves_the_fork(*m)) << "logs in " << run_.logs();
  const std::uint64_t m_tip = tip_of(*m);
  const std::string paid = "txid " + payout.txid + " was mined after the payout failed: it is paid";
  {
    MerchantService merchantd(run_, *m);
    const auto said = merchantd.next_line(paid, std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
    ASSERT_TRUE(said) << "logs in " << run_.logs();
    std::cout << "merchantd: " << *said << "\n";
    EXPECT_EQ(merchantd.stop(waiter_), 0);
  }
  EXPECT_EQ(m->stop(waiter_), 0);

  // B's branch: X spends S's output, and B mines until its branch is heavier than M's.
  muroknative::Hash32 x{};
  std::uint64_t b_tip = 0;
  {
    NodeProcess branch(run_, "b", run_.path() / "b", mining("1s"));
    ASSERT_TRUE(serves_the_fork(branch)) << "logs in " << run_.logs();
    const auto spent = sent_from_a_copy(s, a, branch);
    ASSERT_TRUE(spent);
    x = *spent;
    NodeProcess helper(run_, "hb", run_.path() / "hb", {"-connect", branch.p2p_address()});
    ASSERT_TRUE(waiter_.until(
        "b mines x and outgrows m's branch",
        [&] { return location_of(branch, x).location == "chain_muroknative" && tip_of(branch) >= m_tip + 2; }))
        << "logs in " << run_.logs();
    EXPECT_EQ(helper.stop(waiter_), 0);
    b_tip = tip_of(branch);
    EXPECT_EQ(branch.stop(waiter_), 0);
  }

  // M joins B and switches to its branch; restarted alone, it has forgotten P.
  std::uint64_t x_height = 0;
  {
    NodeProcess branch(run_, "b-serving", run_.path() / "b");
    ASSERT_TRUE(waiter_.until("b serves its branch", [&] { return tip_of(branch) == b_tip; }))
        << "logs in " << run_.logs();
    m.emplace(run_, "m-joined", run_.path() / "m", std::vector<std::string>{"-connect", branch.p2p_address()});
    ASSERT_TRUE(
        waiter_.until("m switches to b's branch", [&] { return location_of(*m, x).location == "chain_muroknative"; }))
        << "logs in " << run_.logs();
    x_height = location_of(*m, x).height;
    std::cout << "after the switch, m answers p: " << location_of(*m, *p).location << " " << location_of(*m, *p).reason
              << "\n";
    EXPECT_EQ(m->stop(waiter_), 0);
    EXPECT_EQ(branch.stop(waiter_), 0);
  }
  m.emplace(run_, "m-restarted", run_.path() / "m");
  ASSERT_TRUE(waiter_.until("m serves b's branch", [&] { return tip_of(*m) >= b_tip; })) << "logs in " << run_.logs();
  ASSERT_EQ(location_of(*m, *p).location, "not_found");
  std::cout << "restarted, m answers p: not_found; x is at height " << x_height << "\n";

  // The next pass: P is not paid now, its entry closed, its input recorded spent by X.
  MerchantService merchantd(run_, *m);
  const auto line =
      merchantd.next_line("txid " + payout.txid + " was mined after the payout failed, but its block left",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
  ASSERT_TRUE(line) << "logs in " << run_.logs();
  std::cout << "merchantd: " << *line << "\n";
  const std::string not_paid = "[WARN] merchant transfer " + payout.id + ": txid " + payout.txid +
                               " was mined after the payout failed, but its block left the chain and the node does "
                               "not hold it: it is not paid now; its input was spent on chain by txid " +
                               common::to_hex(x) + " at height " + std::to_string(x_height);
  EXPECT_TRUE(line->ends_with(not_paid)) << *line;
  const Answer detail = merchantd.get("/api/v1/transfers/" + payout.id, key);
  ASSERT_EQ(detail.status, 200u) << detail;
  std::cout << "GET /api/v1/transfers/" << payout.id << ": " << shown(detail.body) << "\n";
  EXPECT_EQ(read_at(detail.body, {"state"}), "failed") << detail;
  EXPECT_EQ(read_at(detail.body, {"last_status"}), "not_found") << detail;
  EXPECT_EQ(read_at(detail.body, {"last_error"}),
            "txid " + payout.txid +
                " was mined after the payout failed, but its block left the chain and the node does not hold it: it "
                "is not paid now")
      << detail;
  {
    SQLite::Database store((run_.path() / "merchantd" / "merchantd.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement row(store, "SELECT state, last_status, last_error FROM transfers WHERE id = ?1");
    row.bind(1, payout.id);
    ASSERT_TRUE(row.executeStep());
    std::cout << "row: " << row.getColumn(0).getString() << " | " << row.getColumn(1).getString() << " | "
              << row.getColumn(2).getString() << "\n";
  }
  auto opened = wallet::open_ring_sqlite(run_.path() / "s");
  ASSERT_TRUE(opened) << opened.error().message();
  const auto entry = opened->store->find_sent_transaction(*p);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->state, "rejected");
  const auto inputs = opened->store->list_tracked_rows(*p);
  ASSERT_TRUE(inputs && inputs->size() == 1u);
  const auto input = opened->store->get_by_gidx(inputs->front()).value().value();
  std::cout << "input gidx " << input.gidx << ": spent=" << input.is_spent << " at " << input.spent_at_height << " by "
            << common::to_hex(input.spent_by_txid) << " frozen=" << input.is_frozen << "\n";
  EXPECT_TRUE(input.is_spent);
  EXPECT_EQ(input.spent_by_txid, x);
  EXPECT_FALSE(input.is_frozen);

  EXPECT_EQ(merchantd.stop(waiter_), 0);
  EXPECT_EQ(m->stop(waiter_), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
