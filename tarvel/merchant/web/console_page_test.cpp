// The dashboard console: how the served page is composed, what a signed-in browser gets over HTTP,
// and the page itself in the system's headless Chromium, driven by scripts/page_check/console_page.js
// against the whole service over a fake node and the scripted fake companion, inside a network
// namespace of its own (common/page_check_test_support.h); and the encrypted 24-word backup the
// console seals, opened here apart from it.
#include "tarvel/merchant/web/console_page.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/clock.h"
#include "common/clock_test_support.h"
#include "common/deployed_page_test_support.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/mutex.h"
#include "common/page_check_test_support.h"
#include "common/random.h"
#include "common/strings.h"
#include "primitives/aead.h"
#include "primitives/kdf.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/routes/dashboard_test_support.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_test_support.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::merchant::testing {
namespace {

using common::testing::occurrences;

TEST(ComposeDashboardApp, RewritesEveryOldBaseAndInsertsTheScriptOnceBeforeTheFirstBodyEnd) {
  struct Case {
    std::string_view document;
    std::string_view expected;
  };
  const Case cases[] = {
      {"<body>a</body>", "<body>a<s></body>"},
      {"x /dashboard/w /dashboard/logout</body></body>", "x /tarveladmin/w /tarveladmin/logout<s></body></body>"},
      {"/dashboard/", "/tarveladmin/<s>"},                   // no body end: at the end
      {"/dashboard /dashboardx/ </BODY>", "/dashboard /dashboardx/ </BODY><s>"},  // only the exact forms
      {"", "<s>"},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_dashboard_app(c.document, "<s>"), c.expected) << c.document;
}

TEST(ComposeDashboardApp, TheServedConsoleHasNoOldBaseAndOneSecurityCenter) {
  const std::string_view page = render_dashboard_app();
  EXPECT_EQ(page.find("/dashboard/"), std::string_view::npos);
  EXPECT_EQ(occurrences(page, "section.id = \"security-center\""), 1u);
  EXPECT_EQ(occurrences(page, "</body>"), 1u);
  EXPECT_LT(page.find("section.id = \"security-center\""), page.find("</body>"));
  EXPECT_EQ(render_dashboard_app().data(), page.data());  // composed once
}

class ConsoleOverHttp : public DashboardTest {};

TEST_F(ConsoleOverHttp, ASignedInBrowserGetsTheSameConsoleBytesOnEveryRequest) {
  const std::string cookie = sign_up("ann@shop.example");
  const PageAnswer first = send("GET", "/tarveladmin", {{"Cookie", cookie}});
  const PageAnswer second = send("GET", "/tarveladmin", {{"Cookie", cookie}});
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.body, std::string(render_dashboard_app()));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.body.find("/dashboard/"), std::string::npos);
}

// A node that serves the public output feed's two calls over a chain of `total` outputs at `tip`,
// every window from its aligned start, plus the block count the health check reads; and a pool that
// takes a relayed transaction as a node's does, by its key images: one whose key image its chain
// spent (spend_on_chain, mine) or a pooled transaction spends is refused as a key-image conflict in
// the node's words; a taken one waits in the pool until mine() puts the pool into a block. Its
// status answers say where a txid is: "mempool_v21", "chain_muroknative", else "not_found"; a
// transaction relayed again while pooled is refused as the node's pool refuses it ("dup_mempool").
// lose_next_answer() makes it a node whose answers are lost: it takes the next relay as ever but
// closes the connection instead of answering (as it does to the transport's own second try), and
// refuses the status question that follows.
// Requests are read up to the RPC's body limit. REQUIRES: construct it on the thread (and so in
// the network namespace) whose servers should reach it.
class FeedNode {
 public:
  FeedNode(std::uint64_t total, std::uint64_t tip) : total_(total), tip_(tip) {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) { serve(exchange); });
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
  }
  std::string url() const { return server_ ? common::testing::loopback_url(*server_) : ""; }
  void mine() {
    common::MutexLock lock(mutex_);
    for (const auto& [txid, key_images] : pool_) {
      mined_.insert(txid);
      chain_key_images_.insert(key_images.begin(), key_images.end());
    }
    pool_.clear();
  }
  void spend_on_chain(const muroknative::Hash32& key_image) {
    common::MutexLock lock(mutex_);
    chain_key_images_.insert(key_image);
  }
  void lose_next_answer() {
    common::MutexLock lock(mutex_);
    lose_relay_ = true;
  }
  // How many transactions were relayed to it, refused ones included; how many it took.
  int relays() const {
    common::MutexLock lock(mutex_);
    return relays_;
  }
  int taken() const {
    common::MutexLock lock(mutex_);
    return taken_;
  }

 private:
  // What the node answers, or nothing when it closes the connection instead.
  std::optional<std::string> answer_of(const rpc::Request& request) {
    const auto params = request.params.kind == common::json_view::Kind::array ? common::json_view::elements(request.params)
                                                                               : std::vector<common::json_view::Value>{};
    std::string text;
    if (!params.empty()) (void)common::json_view::decode(params[0], text);
    if (request.method == "getoutputsrange") {
      std::uint64_t start = 0;
      if (!params.empty()) (void)common::json_view::decode(params[0], start);
      std::string outputs;
      const std::string hash(64, 'a');
      for (std::uint64_t gidx = start; gidx < std::min(total_, start + 2048); ++gidx) {
        outputs += fmt::format(R"({}{{"gidx":{},"height":1,"txid":"{}","vout":0,"one_time_pub":"{}","commitment":"{}","ecdh_info":"00"}})",
                               outputs.empty() ? "" : ",", gidx, hash, hash, hash);
      }
      return answer(fmt::format(R"({{"start":{},"limit":2048,"total_outs":{},"tip_height":{},"outputs":[{}]}})", start,
                                total_, tip_, outputs));
    }
    if (request.method == "getwalletsynchint") {
      return answer(fmt::format(R"({{"out_count":{},"tip_height":{},"best_blockhash":"{}"}})", total_, tip_,
                                std::string(64, 'b')));
    }
    if (request.method == "getblockcount") return answer(std::to_string(tip_));
    if (request.method == "getbestblockhash") return answer("\"" + std::string(64, 'b') + "\"");
    if (request.method == "sendrawmuroknativetransaction") return relay(text);
    if (request.method == "gettxstatus") return status(text);
    return wallet::testing::ScriptedNode::refusal("method not found");
  }

  std::optional<std::string> relay(std::string_view hex) {
    common::MutexLock lock(mutex_);
    ++relays_;
    auto tx = rpcclient::parse_ring_tx(hex);
    if (!tx) return wallet::testing::ScriptedNode::refusal("precheck: " + tx.error().message());
    if (losing_) return std::nullopt;
    const std::string txid = common::to_hex(muroknative::tx_id(*tx));
    if (pool_.contains(txid)) return wallet::testing::ScriptedNode::refusal("dup_mempool: already in mempool");
    std::set<muroknative::Hash32> key_images;
    for (const auto& input : tx->vin) {
      if (chain_key_images_.contains(input.key_image)) {
        return wallet::testing::ScriptedNode::refusal("key_image_chain_conflict: duplicate murok nullifier/linking tag");
      }
      for (const auto& [pooled, spent] : pool_) {
        if (spent.contains(input.key_image)) {
          return wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict: duplicate murok nullifier/linking tag");
        }
      }
      key_images.insert(input.key_image);
    }
    pool_[txid] = std::move(key_images);
    ++taken_;
    if (std::exchange(lose_relay_, false)) {
      losing_ = true;
      return std::nullopt;
    }
    return answer(fmt::format(R"({{"accepted":true,"state":"accepted","txid":"{}"}})", txid));
  }

  std::string status(std::string_view txid) {
    common::MutexLock lock(mutex_);
    if (std::exchange(losing_, false)) return wallet::testing::ScriptedNode::refusal("node is busy");
    if (pool_.contains(std::string(txid))) return answer(fmt::format(R"({{"state":"accepted","location":"mempool_v21","txid":"{}"}})", txid));
    if (mined_.contains(std::string(txid))) {
      return answer(fmt::format(R"({{"state":"confirmed","location":"chain_muroknative","height":{},"confirmations":1,"txid":"{}"}})",
                                tip_ + 1, txid));
    }
    return answer(fmt::format(R"({{"location":"not_found","txid":"{}"}})", txid));
  }

  static std::string answer(const std::string& result) { return wallet::testing::ScriptedNode::answer(result); }

  void serve(common::http::Exchange& exchange) {
    const std::string body = exchange.read_body(rpc::kMaxRequestBodyBytes).value_or("");
    auto request = rpc::decode_request(body);
    const std::optional<std::string> answered =
        request ? answer_of(*request) : wallet::testing::ScriptedNode::refusal("bad request");
    if (!answered) {
      if (auto connection = exchange.take_over()) (*connection)->close();
      return;
    }
    (void)exchange.respond({.status = 200, .body = *answered});
  }

  const std::uint64_t total_;
  const std::uint64_t tip_;
  mutable common::Mutex mutex_;
  std::map<std::string, std::set<muroknative::Hash32>> pool_ GUARDED_BY(mutex_);  // key images by txid
  std::set<std::string> mined_ GUARDED_BY(mutex_);
  std::set<muroknative::Hash32> chain_key_images_ GUARDED_BY(mutex_);
  bool lose_relay_ GUARDED_BY(mutex_) = false;
  bool losing_ GUARDED_BY(mutex_) = false;  // relays unanswered until the status question, refused
  int relays_ GUARDED_BY(mutex_) = 0;
  int taken_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<common::http::Server> server_;  // last: stops before what it serves goes
};

struct KnownWallet {
  std::string mnemonic;
  std::string address;
};

// The wallet of 32 bytes of `fill`.
KnownWallet known_wallet(std::uint8_t fill) {
  auto config = wallet::create_ring_wallet_config_from_entropy(&merchant_chain_params(), common::Bytes(32, fill));
  EXPECT_TRUE(config.has_value()) << config.error().message();
  if (!config) return {};
  return {.mnemonic = std::string(reinterpret_cast<const char*>(config->mnemonic.data()), config->mnemonic.size()),
          .address = config->address};
}

// Three wallets of fixed entropy, as the fake companion learns them: [{"mnemonic", "address"}].
std::string known_wallets() {
  std::string list;
  for (std::uint8_t fill : {1, 2, 3}) {
    const KnownWallet known = known_wallet(fill);
    list += fmt::format(R"({}{{"mnemonic":{},"address":{}}})", list.empty() ? "" : ",",
                        common::to_json(known.mnemonic).value(), common::to_json(known.address).value());
  }
  return "[" + list + "]";
}

// The size of every transfer a real wallet builds: one input, a ring of 64, two outputs.
constexpr std::uint32_t kTransferBytes = 2'929'616;

// Signed transactions the fake companion hands out as its builds, in the order the client-held
// checks use them (scripts/page_check/console_client_held.js), each spending one input, named by its
// key image:
//   0  input A, which the node's chain has spent (spent_on_chain): refused as a key-image conflict
//   1  input B, of a real transfer's size: accepted
//   2  input C: accepted, its answer lost on the way to the page
//   3  input D: taken by a node whose answer is lost
//   4  input D again: a second build of the same preview, in conflict with 3
//   5  input E: a build on another input
//   6  input F: its submit never reaches the service, then goes again
struct SignedBuilds {
  std::string json;  // [{"raw_tx_hex", "txid"}]
  std::vector<std::string> txids;
  muroknative::Hash32 spent_on_chain{};
};
SignedBuilds signed_builds() {
  constexpr std::uint8_t kInputs[] = {'A', 'B', 'C', 'D', 'D', 'E', 'F'};
  SignedBuilds builds;
  std::string list;
  for (std::uint32_t i = 0; i < std::size(kInputs); ++i) {
    auto tx = wallet::testing::tx_of_weight(i == 1 ? kTransferBytes : 600, 1, 64, 2, i + 1);
    tx.vin[0].key_image.fill(kInputs[i]);
    const std::string txid = common::to_hex(muroknative::tx_id(tx));
    list += fmt::format(R"({}{{"raw_tx_hex":"{}","txid":"{}"}})", list.empty() ? "" : ",",
                        common::to_hex(muroknative::serialize_full(tx)), txid);
    builds.txids.push_back(txid);
  }
  builds.json = "[" + list + "]";
  builds.spent_on_chain.fill(kInputs[0]);
  return builds;
}

// The encrypted 24-word backup of a workspace file as its format fixes it, written and read here
// apart from the console: PBKDF2-HMAC-SHA256 and AES-256-GCM of OpenSSL (primitives/), the JSON by
// Boost.JSON, the base64 by common/.
namespace backup_format {

constexpr std::string_view kMarker = "TARVEL_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_CR5I=1";
constexpr std::uint32_t kIterations = 250'000;

std::string text_of(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The additional data, from the backup's own fields.
std::string aad_of(const boost::json::object& vault) {
  return "tarvel-encrypted-recovery-vault-v1|" + text_of(vault, "network") + "|" + text_of(vault, "wallet_id") + "|" +
         text_of(vault, "address");
}

common::Bytes key_of(std::string_view passphrase, common::ByteSpan salt) {
  common::Bytes key(primitives::kAeadKeySize);
  EXPECT_TRUE(primitives::pbkdf2_hmac_sha256(common::as_bytes(passphrase), salt, kIterations, key));
  return key;
}

common::Bytes decoded(const boost::json::object& object, std::string_view key) {
  return common::Base64::standard().decode(text_of(object, key)).value_or(common::Bytes{});
}

// The plaintext of `vault` under `passphrase`; an error when the cipher refuses it.
common::Result<std::string> open(const boost::json::object& vault, std::string_view passphrase) {
  const boost::json::object& cipher = vault.at("cipher").as_object();
  const common::Bytes nonce = decoded(cipher, "nonce_b64");
  if (nonce.size() != primitives::kAeadNonceSize) return common::fail("nonce of {} bytes", nonce.size());
  const common::Bytes key = key_of(passphrase, decoded(vault.at("kdf").as_object(), "salt_b64"));
  auto plain = primitives::aead_open(primitives::AeadAlgorithm::kAes256Gcm, primitives::AeadKey(key.data(), key.size()),
                                     primitives::AeadNonce(nonce.data(), nonce.size()),
                                     common::as_bytes(aad_of(vault)), decoded(cipher, "ciphertext_b64"));
  if (!plain) return common::fail(plain.error());
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

// A backup of `mnemonic` for the wallet `id`, `label`, `address`, sealed under `password` (trimmed, as
// the workspace part takes it) with a fresh salt and nonce.
boost::json::object seal(std::string_view id, std::string_view label, std::string_view address,
                         std::string_view mnemonic, std::string_view password) {
  common::Bytes salt(16), nonce(primitives::kAeadNonceSize);
  common::os_random().fill(salt);
  common::os_random().fill(nonce);
  constexpr std::string_view kAt = "2027-01-15T08:00:00.000Z";
  const boost::json::object plaintext{{"schema", "tarvel_encrypted_recovery_vault_plaintext_v1"},
                                      {"wallet_id", id},
                                      {"label", label},
                                      {"address", address},
                                      {"mnemonic", mnemonic},
                                      {"exported_at", kAt},
                                      {"marker", kMarker}};
  const std::string plain = boost::json::serialize(plaintext);
  boost::json::object vault{{"version", 1},
                            {"type", "tarvel_encrypted_recovery_vault_v1"},
                            {"wallet_id", id},
                            {"label", label},
                            {"address", address},
                            {"network", "mainnet"},
                            {"created_at", kAt},
                            {"export_authorization", "2fa_stepup_required"},
                            {"kdf", {{"name", "PBKDF2-SHA256"}, {"iterations", kIterations},
                                     {"salt_b64", common::Base64::standard().encode(salt)}}},
                            {"warning", "Keep this file offline."},
                            {"marker", kMarker}};
  const std::string aad = aad_of(vault);
  const common::Bytes key = key_of(common::trim_space(password), salt);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key.data(), key.size()),
                                      primitives::AeadNonce(nonce.data(), nonce.size()), common::as_bytes(aad),
                                      common::as_bytes(plain));
  EXPECT_TRUE(sealed.has_value());
  vault["cipher"] = {{"name", "AES-256-GCM"},
                     {"nonce_b64", common::Base64::standard().encode(nonce)},
                     {"ciphertext_b64", common::Base64::standard().encode(sealed.value_or(common::Bytes{}))},
                     {"aad", aad}};
  return vault;
}

}  // namespace backup_format

class ConsolePage : public ServiceTest {
 protected:
  // The service over a store on real time the check can move ahead: the event stream sleeps on it
  // between polls.
  void start_on_real_clock(Config config) {
    service_.reset();
    auto store = Store::open(temp_.path() / "merchant.sqlite", {.clock = &shifted_clock_, .log = &log_});
    ASSERT_TRUE(store.has_value()) << store.error().message();
    service_ = std::make_unique<Service>(std::move(config), std::move(*store));
  }

  // What the check may ask of the test: the node mines the pooled transactions; the node tells how
  // many transactions were relayed to it, and how many it took; the node loses its next answer; the
  // service's clock moves ahead by ?seconds=N.
  common::testing::CheckActions world_actions(FeedNode& node) {
    return {{"/node/mine", [&node](std::string_view) { node.mine(); return std::string("mined"); }},
            {"/node/relays", [&node](std::string_view) { return std::to_string(node.relays()); }},
            {"/node/taken", [&node](std::string_view) { return std::to_string(node.taken()); }},
            {"/node/lose-next-answer", [&node](std::string_view) { node.lose_next_answer(); return std::string("losing"); }},
            {"/clock/advance", [this](std::string_view query) {
               std::int64_t seconds = 0;
               if (query.starts_with("seconds=")) (void)std::from_chars(query.data() + 8, query.data() + query.size(), seconds);
               shifted_clock_.shift_by(std::chrono::seconds(std::max<std::int64_t>(seconds, 0)));
               return std::to_string(seconds);
             }}};
  }

  // A wallet record of kind "custodial" over `files`, whose keys the service holds, for the one
  // merchant the check signed up; the store's error when it cannot be made.
  common::Result<WalletRecord> add_custodial_wallet(const wallet::testing::WalletFixture& files) {
    const common::Time now = service_->now();
    const WalletRecord wallet{.id = new_id("wal"),
                              .merchant_id = raw().execAndGet("SELECT id FROM merchants").getString(),
                              .label = "till",
                              .wallet_dir = files.ref().dir.string(),
                              .address = files.address(),
                              .kind = "custodial",
                              .state = "active",
                              .created_at = now,
                              .updated_at = now};
    if (auto made = create_wallet(service_->store(), wallet); !made) return std::unexpected(made.error());
    return wallet;
  }

  // The service on real time over `node` (which answers the fee estimate and the wallet sync's out
  // count), with the wallet builds of `builds`, signing up open, served on 127.0.0.1; none when it
  // cannot listen. REQUIRES: called inside the check's namespace.
  std::unique_ptr<common::http::Server> serve_over(wallet::testing::ScriptedNode& node,
                                                   wallet::testing::ClaimingBuilds& builds) {
    node.answer_results("estimatefee", {wallet::testing::estimate_result(500)});
    node.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    Config config;
    config.public_registration = true;
    config.rpc_url = node.url();
    start_on_real_clock(std::move(config));
    service_->set_wallet_builds(builds.ops());
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    return server ? std::move(*server) : nullptr;
  }

  // The service goes before the clock its store holds.
  void TearDown() override { service_.reset(); }

  common::testing::ShiftedRealClock shifted_clock_;
};

TEST_F(ConsolePage, WalletsSecurityCenterLaunchLinkAndLayoutInChromium) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wallets = known_wallets();
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    FeedNode node(2050, 12);
    const auto config = [&node] {
      Config config;
      config.public_registration = true;
      config.rpc_url = node.url();
      return config;
    };
    start_on_real_clock(config());
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    const std::string base = common::testing::loopback_url(**server);
    // The service stops (its open streams end) and starts anew over the same store on the same port.
    common::testing::CheckActions actions{{"/service/restart", [&, port = (*server)->port()](std::string_view) {
      server->reset();
      start_on_real_clock(config());
      auto again = common::http::Server::start({.listen = "127.0.0.1:" + std::to_string(port)}, service_handler(*service_));
      if (!again) return "restart failed: " + again.error().message();
      *server = std::move(*again);
      return std::string("restarted");
    }}};
    auto controls = common::testing::start_check_controls(std::move(actions));
    if (!controls) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script("console_page.js", {base, wallets, common::testing::loopback_url(*controls)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

// A payout from a wallet whose keys stay in the browser, in Chromium (scripts/page_check/
// console_client_held.js) over the fake node and companion; the builds and wallets reach the check
// through its fixture action (a transfer's hex is over the 128 KiB a command-line argument may
// hold). `check` names the case; what the service logged of its relays is returned with the
// outcome.
class ClientHeldPayouts : public ConsolePage {
 protected:
  struct Ran {
    common::testing::PageCheckOutcome outcome;
    std::vector<std::string> log;
  };
  Ran run_check(std::string_view check, const SignedBuilds& builds) {
    Ran ran;
    ran.outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
      FeedNode node(2050, 12);
      node.spend_on_chain(builds.spent_on_chain);
      Config config;
      config.public_registration = true;
      config.rpc_url = node.url();
      start_on_real_clock(std::move(config));
      auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
      if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
      common::testing::CheckActions actions = world_actions(node);
      actions["/fixture"] = [fixture = fmt::format(R"({{"wallets":{},"builds":{}}})", known_wallets(), builds.json)](
                                std::string_view) { return fixture; };
      auto controls = common::testing::start_check_controls(std::move(actions));
      if (!controls) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
      return common::testing::run_page_script(
          "console_client_held.js",
          {std::string(check), common::testing::loopback_url(**server), common::testing::loopback_url(*controls)});
    });
    ran.log = log_lines_;
    return ran;
  }

  // The lines of the log that hold `part`, trimmed.
  static std::vector<std::string> lines_with(const std::vector<std::string>& log, std::string_view part) {
    std::vector<std::string> found;
    for (const std::string& line : log) {
      if (line.find(part) != std::string::npos) found.emplace_back(common::trim_space(line));
    }
    return found;
  }
};

// A companion of another version, and a companion build that fails, stop a Confirm before any
// submit, saying that nothing was broadcast, the preview kept. Then a step-up gone stale while the
// companion builds, a build refused as a key-image conflict and one of a real transfer's 2,929,616
// bytes, submitted whole as base64 and accepted; the watch confirms it once the node mines it. A
// submit the node took whose answer never reached the page reads "Failed to fetch"; Confirm again
// builds nothing and submits that transaction again, so the node takes one transaction of the
// preview; and one whose submit never reached the service, submitted again, is taken then.
TEST_F(ClientHeldPayouts, ClientHeldPayoutOfRealSizeIsSubmittedWholeAndAnAnswerLostIsRecorded) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const SignedBuilds builds = signed_builds();
  const Ran ran = run_check("real-size", builds);
  if (!ran.outcome.skip.empty()) GTEST_SKIP() << ran.outcome.skip;
  EXPECT_EQ(ran.outcome.status, 0) << ran.outcome.output;
  EXPECT_NE(ran.outcome.output.find("page check ok"), std::string::npos) << ran.outcome.output;
  // One line for each relay the node took or held already, before its record; one for the one it
  // refused.
  for (const auto& [built, relays] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 2}, {6, 1}}) {
    const auto lines = lines_with(ran.log, "[INFO] merchant client-signed transfer relayed: txid " + builds.txids[built] + " (wallet wal_");
    ASSERT_EQ(lines.size(), relays) << built;
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(\(wallet wal_[0-9a-f]{24}, key "[0-9a-f]{32}"\)$)"))) << line;
    }
  }
  EXPECT_EQ(lines_with(ran.log, "[WARN] merchant client-signed transfer refused: txid " + builds.txids[0]).size(), 1u);
  EXPECT_EQ(lines_with(ran.log, "merchant client-signed transfer").size(), 5u);
}

// A relay the node took while its answer was lost, the status question that follows refused: the
// service answers that the outcome is unknown ("no_broadcast" false) and records nothing; Confirm
// again builds nothing and submits that transaction again under the preview's key: the node holds
// it already, and one payout row names it.
TEST_F(ClientHeldPayouts, ClientHeldPayoutWhoseRelayOutcomeIsUnknownIsRecordedNotBuiltAgain) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const SignedBuilds builds = signed_builds();
  const Ran ran = run_check("unknown-outcome", builds);
  if (!ran.outcome.skip.empty()) GTEST_SKIP() << ran.outcome.skip;
  EXPECT_EQ(ran.outcome.status, 0) << ran.outcome.output;
  EXPECT_NE(ran.outcome.output.find("page check ok"), std::string::npos) << ran.outcome.output;
  // The unknown outcome, then the relay of Confirm again, which the node held already.
  const auto relays = lines_with(ran.log, "merchant client-signed transfer");
  ASSERT_EQ(relays.size(), 2u) << fmt::format("{}", fmt::join(ran.log, "\n"));
  EXPECT_TRUE(relays[0].starts_with("[WARN] merchant client-signed transfer relay outcome unknown: txid " + builds.txids[3] +
                                    " (wallet wal_"))
      << relays[0];
  EXPECT_TRUE(relays[0].ends_with(": the node may hold it")) << relays[0];
  EXPECT_TRUE(relays[1].starts_with("[INFO] merchant client-signed transfer relayed: txid " + builds.txids[3] + " (wallet wal_"))
      << relays[1];
}

// The backup the console seals in Chromium (scripts/page_check/console_recovery_vault.js) opens here
// to the same 24 words, in the layout its format fixes; changing the wallet ID, the address or the
// network changes the additional data, and the cipher refuses it. The script checks the console
// against the same changes, and that it opens a backup sealed here under a file password.
TEST_F(ConsolePage, TheRecoveryBackupSealedInChromiumOpensWithOpenSsl) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const KnownWallet known = known_wallet(4);
  const std::string wallet_id = "wal_0123456789abcdef01234567", label = "Till \"one\" <b>";
  const std::string passphrase = "recovery passphrase 5";
  const boost::json::object backup{
      {"wallet", {{"id", wallet_id}, {"label", label}, {"address", known.address}}},
      {"mnemonic", known.mnemonic},
      {"passphrase", passphrase},
      {"written", backup_format::seal(wallet_id, label, known.address, known.mnemonic, "file password")},
      {"password", " file password "}};
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    Config config;
    config.public_registration = true;
    start_on_real_clock(std::move(config));
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script("console_recovery_vault.js",
                                            {common::testing::loopback_url(**server), boost::json::serialize(backup)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;

  // The backup is printed before the script checks the console's opening of it.
  constexpr std::string_view kSealed = "recovery backup sealed in the browser: ";
  const std::size_t at = outcome.output.find(kSealed);
  ASSERT_NE(at, std::string::npos) << outcome.output;
  const std::size_t from = at + kSealed.size();
  boost::system::error_code parse_error;
  const std::string line = outcome.output.substr(from, outcome.output.find('\n', from) - from);
  const boost::json::value parsed = boost::json::parse(line, parse_error);
  ASSERT_FALSE(parse_error) << outcome.output;
  const boost::json::object& vault = parsed.as_object();

  const boost::json::object expected{{"version", 1},
                                     {"type", "tarvel_encrypted_recovery_vault_v1"},
                                     {"wallet_id", wallet_id},
                                     {"label", label},
                                     {"address", known.address},
                                     {"network", "mainnet"},
                                     {"export_authorization", "2fa_stepup_required"},
                                     {"marker", backup_format::kMarker}};
  for (const auto& [key, value] : expected) EXPECT_EQ(vault.at(key), value) << key;
  const std::string created_at = backup_format::text_of(vault, "created_at");
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << created_at;
  EXPECT_FALSE(backup_format::text_of(vault, "warning").empty());
  const boost::json::object& kdf = vault.at("kdf").as_object();
  EXPECT_EQ(backup_format::text_of(kdf, "name"), "PBKDF2-SHA256");
  EXPECT_EQ(kdf.at("iterations"), 250000);
  EXPECT_EQ(backup_format::decoded(kdf, "salt_b64").size(), 16u);
  const boost::json::object& cipher = vault.at("cipher").as_object();
  EXPECT_EQ(backup_format::text_of(cipher, "name"), "AES-256-GCM");
  EXPECT_EQ(backup_format::text_of(cipher, "aad"),
            "tarvel-encrypted-recovery-vault-v1|mainnet|" + wallet_id + "|" + known.address);

  auto opened = backup_format::open(vault, passphrase);
  ASSERT_TRUE(opened) << opened.error().message();
  const boost::json::object plaintext = boost::json::parse(*opened).as_object();
  const boost::json::object expected_plaintext{{"schema", "tarvel_encrypted_recovery_vault_plaintext_v1"},
                                               {"wallet_id", wallet_id},
                                               {"label", label},
                                               {"address", known.address},
                                               {"mnemonic", known.mnemonic},
                                               {"exported_at", created_at},
                                               {"marker", backup_format::kMarker}};
  EXPECT_EQ(plaintext, expected_plaintext);

  for (const std::string_view field : {"wallet_id", "address", "network"}) {
    boost::json::object changed = vault;
    changed[field] = backup_format::text_of(vault, field) + "x";
    EXPECT_FALSE(backup_format::open(changed, passphrase)) << field;
  }
}

// What the Activity tab and the post-send watch say of a payout, in Chromium
// (scripts/page_check/console_transfer_card.js): a failed payout the chain mined afterwards is paid,
// one the balance does not cover failed for that, and those made in the Send tab from a wallet whose
// files the service holds, their broadcasts refused by the node, are watched until they are failed:
// one says the node's refusal, as text; the other, mined afterwards, that it is paid.
TEST_F(ConsolePage, TheTransferCardShowsWhyAPayoutFailedAndThatOneMinedAfterwardsIsPaid) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string refusal = "precheck: bad proof <img src=x onerror=window.__ran=1>";
  const std::string passing = "key_image_mempool_conflict: duplicate murok nullifier/linking tag";
  wallet::testing::ClaimingBuilds builds;
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    // A node that refuses the first broadcast for good and later ones for a passing reason, and
    // answers that it refused them, until a peer's block holds one (/payout/mined).
    wallet::testing::ScriptedNode node;
    node.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal(refusal),
                                                         wallet::testing::ScriptedNode::refusal(passing)});
    node.answer_results("gettxstatus", {testing::tx_status_result("rejected", refusal)});
    const wallet::testing::WalletFixture files({10 * testing::kTVL}, /*v3=*/true);
    const auto server = serve_over(node, builds);
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    // The shop the check signed up gets a wallet whose files the service holds, and a payout of it
    // that failed and that the chain mined afterwards, as the runtime pass leaves it.
    common::testing::CheckActions actions{
        {"/shop/wallet", [&](std::string_view) {
           auto wallet = add_custodial_wallet(files);
           if (!wallet) return wallet.error().message();
           const common::Time now = service_->now();
           const std::string txid(64, 'c');
           const Transfer paid{.id = new_id("tr"),
                               .merchant_id = wallet->merchant_id,
                               .wallet_id = wallet->id,
                               .to_address = wallet->address,
                               .amount = testing::kTVL,
                               .txid = txid,
                               .state = std::string(kTransferFailed),
                               .last_status = std::string(wallet::kMinedLocation),
                               .last_error = verdict_sentence(PayoutVerdict::paid_after_failure, txid),
                               .created_at = now,
                               .updated_at = now};
           if (auto made = merchant::create_transfer(service_->store(), paid); !made) return made.error().message();
           return boost::json::serialize(boost::json::object{{"wallet_id", wallet->id},
                                                             {"address", wallet->address},
                                                             {"paid_id", paid.id},
                                                             {"paid_error", paid.last_error}});
         }}};
    // The payout ?id= is in a block after all, and its row says so, as the runtime pass writes it;
    // answers what the row says.
    actions["/payout/mined"] = [&](std::string_view query) {
      const std::string id(query.starts_with("id=") ? query.substr(3) : std::string_view());
      auto payout = get_transfer(service_->store(), id);
      if (!payout || !*payout) return std::string("no payout ") + id;
      const std::string said = verdict_sentence(PayoutVerdict::paid_after_failure, (*payout)->txid);
      SQLite::Statement tell(raw(), "UPDATE transfers SET last_status = ?1, last_error = ?2 WHERE id = ?3");
      tell.bind(1, std::string(wallet::kMinedLocation));
      tell.bind(2, said);
      tell.bind(3, id);
      tell.exec();
      node.answer_results("gettxstatus", {testing::tx_status_result(wallet::kMinedLocation)});
      return said;
    };
    auto controls = common::testing::start_check_controls(std::move(actions));
    if (!controls) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script(
        "console_transfer_card.js",
        {common::testing::loopback_url(*server), common::testing::loopback_url(*controls), refusal});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

// One Confirm, one payout, in Chromium (scripts/page_check/console_one_confirm.js): the Send tab of
// a wallet whose files the service holds, over a node that takes the broadcasts until the check
// has it refuse them. A Preview with the key field empty makes the preview's key, which its Confirm
// sends; a made payout ends the preview, so a second Confirm pays nothing; a Confirm whose answer
// never came, pressed again, names the payout the service made instead of making another; a typed
// key goes trimmed, and a new Preview makes a new key; a payout the node refused ends the preview
// too. A Confirm in flight takes Preview's click away until it ends; of two Previews the last one
// stays armed, whichever answers last; the wallet list keeps Preview off until it is loaded.
TEST_F(ConsolePage, OneConfirmOnePayoutFromAWalletTheServiceHolds) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string refusal = "precheck: bad proof";
  wallet::testing::ClaimingBuilds builds;
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    wallet::testing::ScriptedNode node;
    node.answer_results("sendrawmuroknativetransaction",
                        {R"({"accepted":true,"state":"accepted","txid":"","wtxid":""})"});
    node.answer_results("gettxstatus", {testing::tx_status_result("mempool_v21")});
    // An output for each payout the check makes, and spares.
    const wallet::testing::WalletFixture files(std::vector<std::uint64_t>(10, 10 * testing::kTVL), /*v3=*/true);
    const auto server = serve_over(node, builds);
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    common::testing::CheckActions actions{
        {"/shop/wallet",
         [&](std::string_view) {
           auto wallet = add_custodial_wallet(files);
           if (!wallet) return wallet.error().message();
           return boost::json::serialize(boost::json::object{{"wallet_id", wallet->id}, {"address", wallet->address}});
         }},
        // From now on the node refuses every broadcast for good, and holds none of them.
        {"/node/refuse", [&](std::string_view) {
           node.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal(refusal)});
           node.answer_results("gettxstatus", {testing::tx_status_result("rejected", refusal)});
           return std::string("refusing");
         }}};
    auto controls = common::testing::start_check_controls(std::move(actions));
    if (!controls) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script(
        "console_one_confirm.js", {common::testing::loopback_url(*server), common::testing::loopback_url(*controls)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

// As deployed: over HTTPS and plain HTTP on a public address, the companion on loopback.
TEST_F(ConsolePage, AsDeployedTheWalletConnectsOnlyOverHttpsWithLocalNetworkAccess) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wallets = known_wallets();
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    FeedNode node(2050, 12);
    Config config;
    config.public_registration = true;
    config.rpc_url = node.url();
    start_on_real_clock(std::move(config));
    common::testing::DeployedServers deployed;
    if (std::string why = deployed.start(service_handler(*service_)); !why.empty()) return {.skip = "", .status = -1, .output = why};
    return common::testing::run_page_script("console_deployed.js", {deployed.https_url(), deployed.http_url(), wallets});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::merchant::testing
