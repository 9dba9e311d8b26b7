// The companion command as the program runs it: its options, its refusals and start-up failures
// with their statuses and dated log lines, and a serving companion reached over HTTP.
#include "tarvel/cli/client_scannerd_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/http_client.h"
#include "common/json_view.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::HeldPort;
using testing::Process;
using testing::run_program;

namespace minted = companion::testing;

// The standard logger's heading: local date and time.
const std::regex kDatedLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Runs the program once per row and checks its status and message. The dated flag separates the
// two ways of failing: option parsing writes plain text, while start-up failures go through the
// logger.
TEST(ClientScannerd, OptionFaultsHelpAndStartUpFailuresEndWithTheirStatus) {
  // Held until the loop ends, so the row that listens on this address finds it taken.
  HeldPort busy;
  ASSERT_TRUE(busy.bound());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string said;
    bool dated;
  } cases[] = {
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus", false},
      {{"-listen"}, {}, 2, "flag needs an argument: -listen", false},
      {{"-h"}, {}, 0, "local browser scanner companion listen address (default \"127.0.0.1:28777\")", false},
      {{"-listen", "0.0.0.0:0"}, {}, 1, "refusing non-loopback listen address 0.0.0.0:0", true},
      {{"-listen", busy.addr()}, {}, 1, "listen tcp " + busy.addr(), true},
      {{"-listen", "127.0.0.1:0"}, {"TARVEL_COMPANION_DASHBOARD_ORIGIN=http://wallet.example"}, 1,
       "dashboard origin must be an https origin", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client-scannerd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_program(args, c.env);
    EXPECT_EQ(run.status, c.status) << c.args.front() << ": " << run.err;
    // Looks for a fragment, because usage text or a system error may surround the expected words.
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    // Compared in both directions: an undated row fails if a log heading does appear.
    EXPECT_EQ(std::regex_search(run.err, kDatedLine), c.dated) << run.err;
  }
}

// A companion on a free port: the start line names the port it bound, the report names the
// network it was started for and its own process, and a page of another origin, or one that posts
// plain text as forms may, changes nothing on disk.
TEST(ClientScannerd, ServesFromTheBoundPortAndRefusesRequestsThatCouldActForOtherPages) {
  // Fresh folders stand in for the user's home and vault, so the child cannot touch real files and
  // a stray write shows up in the emptiness checks below.
  common::testing::TempDir vault, home;
  Process companion({"client-scannerd", "-listen", "127.0.0.1:0", "-net", "testnet"},
                    {"TARVEL_COMPANION_VAULT_DIR=" + vault.path().string(), "HOME=" + home.path().string()});
  // Waiting for the start line also ensures the port is listening before the first request.
  const auto started = companion.wait_for_line("Tarvel browser-local scanner/signer companion listening on http://127.0.0.1:");
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::regex_search(*started, kDatedLine)) << *started;
  // The line ends with the address, so the tail from the scheme on is the base URL. Seeing port 0
  // there would mean the option was logged instead of the bound port.
  const std::string base = started->substr(started->find("http://"));
  ASSERT_NE(base, "http://127.0.0.1:0");

  common::http::Client client({.timeout = common::testing::kPatience});
  // A lambda that returns a value cannot use ASSERT, so a failed request is recorded and yields an
  // empty body, which then fails to parse.
  const auto health = [&] {
    auto answer = client.send({.url = base + "/health"});
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? answer->body : "";
  };
  const std::string report = health();
  // Two reports in a row must be identical, so nothing in them may change with time or with the
  // number of requests.
  EXPECT_EQ(health(), report);
  const auto parsed = common::json_view::parse(report);
  ASSERT_TRUE(parsed) << report;
  std::string network;
  std::int64_t pid = 0;
  ASSERT_TRUE(common::json_view::Fields::of(*parsed, "report").field("network", network).field("pid", pid).finish());
  EXPECT_EQ(network, "testnet");
  // Matching the child's process id proves the answer came from the companion started here.
  EXPECT_EQ(pid, companion.pid());

  // Distinctive words, so that the search of the log at the end can tell whether any part of the
  // body was printed.
  const std::string words = R"({"email":"a@b.example","password":"secret password","mnemonic":"ban ban ban"})";
  // The first row is wrong in both origin and content type and expects 403, which fixes that the
  // origin is judged first. The last row sends no origin and is refused for its content type
  // alone.
  const struct {
    std::string_view origin;
    std::string_view content_type;
    unsigned status;
  } refused[] = {
      {"https://evil.example", "text/plain", 403},
      {"https://evil.example", "application/json", 403},
      {"", "text/plain", 415},
  };
  for (const auto& r : refused) {
    common::http::ClientRequest request{.method = common::http::Method::post};
    const std::string url = base + "/v1/vault/import-mnemonic";
    request.url = url;
    request.body = words;
    request.headers.set("Content-Type", r.content_type);
    // An empty origin means leaving the header out, as a client other than a browser would,
    // instead of sending it empty.
    if (!r.origin.empty()) request.headers.set("Origin", r.origin);
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, r.status) << r.origin << " " << r.content_type;
  }
  // The route imports a wallet, so a request that slipped through could leave a file in one of
  // these folders.
  EXPECT_TRUE(std::filesystem::is_empty(vault.path()));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  // The companion has no shutdown of its own, so it is killed; waiting for its end first makes the
  // remaining output complete before it is searched.
  companion.signal(SIGKILL);
  companion.wait();
  const std::string output = companion.rest();
  EXPECT_EQ(output.find("ban ban"), std::string::npos) << output;
  EXPECT_EQ(output.find("secret password"), std::string::npos) << output;
}

// A companion process serving the wallet routes, started once for the tests below, with a home and a
// vault folder of its own that must stay empty: the routes keep nothing.
class ClientScannerdWalletRoutes : public ::testing::Test {
 protected:
  // The process is shared because the routes keep nothing between requests, so the tests cannot
  // disturb one another. If the start line does not come, the base URL stays null and no request
  // can be made.
  static void SetUpTestSuite() {
    home_ = new common::testing::TempDir;
    vault_ = new common::testing::TempDir;
    companion_ = new Process({"client-scannerd", "-listen", "127.0.0.1:0"},
                             {"HOME=" + home_->path().string(), "TARVEL_COMPANION_VAULT_DIR=" + vault_->path().string()});
    const auto started = companion_->wait_for_line("companion listening on http://");
    ASSERT_TRUE(started);
    base_ = new std::string(started->substr(started->find("http://")));
  }
  static void TearDownTestSuite() {
    // Order matters: the process must have ended before its output is read in full, and it is
    // deleted before the folders it was given.
    companion_->signal(SIGKILL);
    companion_->wait();
    // Nothing was logged but the start line: no request, no words, no fault.
    const std::string output = companion_->rest();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    delete companion_;
    delete base_;
    delete vault_;
    delete home_;
  }
  // Checked after each test instead of once at the end, so a stray file is blamed on the test that
  // caused it.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(home_->path()));
    EXPECT_TRUE(std::filesystem::is_empty(vault_->path()));
  }

  // Status 0 stands for a request that got no answer, which no HTTP status can equal.
  struct Answer {
    unsigned status = 0;
    std::string body;
    // The JSON text of a top-level member; "" when absent.
    std::string member(std::string_view key) const {
      const auto parsed = common::json_view::parse(body);
      if (!parsed || parsed->kind != common::json_view::Kind::object) return "";
      for (const auto& [name, value] : common::json_view::members(*parsed)) {
        // The raw JSON text is returned, so strings keep their quotes and numbers stay unparsed. A
        // member holding an empty string therefore reads as two quote characters, distinct from
        // the empty result for an absent one.
        if (name == key) return std::string(value.text);
      }
      return "";
    }
  };

  // Opens a new client per call. A transport failure is recorded here and gives status 0 with an
  // empty body, so the caller's own status check fails as well.
  static Answer post(std::string_view path, const std::string& body) {
    common::http::Client client({.timeout = common::testing::kPatience});
    common::http::ClientRequest request{.method = common::http::Method::post};
    const std::string url = *base_ + std::string(path);
    request.url = url;
    request.body = body;
    request.headers.set("Content-Type", "application/json");
    auto answer = client.send(request);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? Answer{answer->status, answer->body} : Answer{};
  }

  // A scan or transfer request of the fixed wallet's words with `outputs` and `more` members.
  static std::string request_body(std::span<const companion::ClientOutputRecord> outputs, std::string_view more = "") {
    // The extra text is pasted right after the outputs array, so it must be empty or start with a
    // comma, as in ,"total_outs":64. The closing brace is added here.
    return R"({"network":"mainnet","mnemonic":")" + std::string(minted::kWalletWords) + R"(","outputs":)" +
           minted::records_json(outputs) + std::string(more) + "}";
  }

  // Plain pointers, because the fixture's static functions decide when the objects are made and
  // destroyed; static objects would instead live for the whole program.
  static inline common::testing::TempDir* home_ = nullptr;
  static inline common::testing::TempDir* vault_ = nullptr;
  static inline Process* companion_ = nullptr;
  static inline std::string* base_ = nullptr;
};

// Creates a wallet, derives its address again from the returned words, then checks how tolerant
// the word parsing is and where it stops.
TEST_F(ClientScannerdWalletRoutes, CreatesWalletsAndDerivesAddressesWithoutKeepingThem) {
  const Answer created = post("/create-wallet", "{}");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string address = created.member("address");
  EXPECT_EQ(address.size(), 1907u + 2) << address;  // quoted
  const std::string words = created.member("mnemonic");
  // One word plus 23 more, each after a single blank, makes 24 lower-case words; the pattern
  // includes the JSON quotes.
  EXPECT_TRUE(std::regex_match(words, std::regex(R"("[a-z]+( [a-z]+){23}")"))) << words;
  for (const auto& [key, value] : {std::pair{"ok", "true"}, {"address_class", R"("murok-v3-mlkem")"},
                                   {"local_companion", "true"}, {"dynamic_fee_policy", "true"}}) {
    EXPECT_EQ(created.member(key), value) << key;
  }
  // A second wallet must get other words, which shows they are not fixed or derived from the empty
  // request.
  EXPECT_NE(post("/create-wallet", "{}").member("mnemonic"), words);

  // The new words give the new address back; capitals and runs of blanks change nothing.
  EXPECT_EQ(post("/derive-address", R"({"mnemonic":)" + words + "}").member("address"), address);
  std::string shouted = " ";  // runs of blanks, a tab among them (as a JSON escape)
  // Each blank turns into two blanks, a tab escape and another blank, and letters become capitals.
  // The tab is written as backslash and t, which the companion's JSON parser decodes.
  for (const char c : minted::kWalletWords) shouted += c == ' ' ? std::string("  \\t ") : std::string(1, char(std::toupper(c)));
  const Answer derived = post("/derive-address", R"({"mnemonic":")" + shouted + R"( "})");
  EXPECT_EQ(derived.status, 200u) << derived.body;
  EXPECT_EQ(derived.member("address"), "\"" + minted::minted().address + "\"");
  // Deriving an address answers without an ok member, unlike creating a wallet.
  EXPECT_EQ(derived.member("ok"), "");

  // Cutting at the last blank drops the final word and leaves 23.
  const std::string words23(minted::kWalletWords.substr(0, minted::kWalletWords.rfind(' ')));
  const Answer refused = post("/derive-address", R"({"mnemonic":")" + words23 + R"("})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "{\"error\":\"wallet mnemonic requires 24 words\"}\n");
}

// Scans an empty page and then a mixed one, refuses an address of another wallet, and quotes
// transfers from a full ring. Amounts are in base units, 100000000 to one TVL.
TEST_F(ClientScannerdWalletRoutes, ScansAPagesOutputsAndQuotesATransferOfThem) {
  using minted::kTvl;
  using minted::placed;
  const minted::MintedOutputs& outputs = minted::minted();

  // With no outputs the lists must be empty arrays and the sums zero, not missing members, so a
  // page can read them without checks.
  const Answer empty = post("/scan-outputs", request_body({}));
  ASSERT_EQ(empty.status, 200u) << empty.body;
  for (const auto& [key, value] :
       {std::pair{"state", R"("client_scanner_visible")"}, {"balance", "0"}, {"total_decrypted_balance", "0"},
        {"decrypted_outputs", "0"}, {"proof_spendable_output_ids", "[]"}, {"proof_spendable_outputs_detail", "[]"},
        {"recent_received_memos", "[]"}, {"encrypted_outputs_seen", "0"}}) {
    EXPECT_EQ(empty.member(key), value) << key;
  }
  EXPECT_NE(empty.member("legacy_hygiene_analysis").find(R"("class_counts":{},"legacy_examples":[])"), std::string::npos);

  // Two damaged copies of outputs that would otherwise belong to the wallet: one has a transaction
  // id cut to 62 characters, the other an unreadable note. They must be skipped without failing
  // the rest of the page.
  companion::ClientOutputRecord short_txid = placed(outputs.five, 3);
  short_txid.txid.resize(62);
  companion::ClientOutputRecord bad_note = placed(outputs.six, 4);
  bad_note.ecdh_info = "not hex";
  // Six records: a foreign output, the 5 TVL one, the two damaged ones, the 6 TVL one, and the 5
  // TVL one again. The numbers passed along are the output index and, where given, the height.
  const std::vector<companion::ClientOutputRecord> page{placed(outputs.foreign[0], 1, 7), placed(outputs.five, 2, 8),
                                                        short_txid, bad_note, placed(outputs.six, 5, 9),
                                                        placed(outputs.five, 2, 8)};
  const Answer scanned =
      post("/scan-outputs", request_body(page, R"(,"address":"  )" + outputs.address + R"( ","total_outs":6,"tip_height":9)"));
  ASSERT_EQ(scanned.status, 200u) << scanned.body;
  // The repeated record is counted twice: 500000000 + 600000000 + 500000000 gives 1600000000 and
  // the ids 2, 5, 2. The seen count covers all six records, damaged and foreign ones included,
  // while the checkpoint repeats the request's total and tip height. The blanks around the address
  // in the request are accepted.
  for (const auto& [key, value] :
       {std::pair{"balance", "1600000000"}, {"total_decrypted_balance", "1600000000"}, {"decrypted_outputs", "3"},
        {"spendable_outputs", "3"}, {"proof_spendable_output_ids", "[2,5,2]"}, {"encrypted_outputs_seen", "6"},
        {"checkpoint_gidx", "6"}, {"checkpoint_height", "9"}, {"legacy_or_noncanonical_outputs", "0"}}) {
    EXPECT_EQ(scanned.member(key), value) << key;
  }
  // Compared as one text, which fixes the member order within a record and keeps the records in
  // page order, the repeat included.
  EXPECT_EQ(scanned.member("proof_spendable_outputs_detail"),
            R"([{"amount":500000000,"gidx":2,"height":8,"is_change":false,"murok_v3":true,"txid":")" + outputs.five.txid +
                R"(","vout":0},{"amount":600000000,"gidx":5,"height":9,"is_change":false,"murok_v3":true,"txid":")" +
                outputs.six.txid +
                R"(","vout":0},{"amount":500000000,"gidx":2,"height":8,"is_change":false,"murok_v3":true,"txid":")" +
                outputs.five.txid + R"(","vout":0}])");

  // The same page with a foreign address is refused outright, so a wallet is never shown a balance
  // under an address its words do not give.
  const Answer mismatch = post("/scan-outputs", request_body(page, R"(,"address":")" + outputs.foreign_address + "\""));
  EXPECT_EQ(mismatch.status, 400u);
  EXPECT_EQ(mismatch.body,
            "{\"error\":\"mnemonic/address mismatch: derived address does not match wallet address\"}\n");

  // A transfer of 1 TVL from the 5 and 6 TVL outputs among 62 foreign ring members.
  std::vector<companion::ClientOutputRecord> ring = minted::ring_members(62, 10);
  // The wallet's two outputs bring the ring to 64 records, the number sent as the total and
  // expected back as canonical ring outputs.
  ring.push_back(placed(outputs.five, 80, 8));
  ring.push_back(placed(outputs.six, 81, 9));
  // A 240-character memo is dropped and reported as such instead of failing the quote, and the
  // expected fee is 264 units higher than without a memo.
  const struct {
    std::string memo;
    std::string fee;
    std::string memo_dropped;
  } quotes[] = {{"", "7378132", ""}, {std::string(240, 'm'), "7378396", "true"}};
  for (const auto& q : quotes) {
    const Answer quoted =
        post("/quote-transfer", request_body(ring, R"(,"total_outs":64,"amount":100000000,"memo":")" + q.memo + "\""));
    ASSERT_EQ(quoted.status, 200u) << quoted.body;
    EXPECT_EQ(quoted.member("can_send"), "true") << quoted.body;
    // Empty here means the member is absent, so no weight error was reported.
    EXPECT_EQ(quoted.member("policy_vweight_error"), "");
    EXPECT_EQ(quoted.member("estimated_fee"), q.fee);
    // The need is the amount plus the fee: 100000000 + 7378132 = 107378132 in the first row. The
    // balance of 1100000000 covers it.
    EXPECT_EQ(quoted.member("need"), std::to_string(kTvl + std::stoull(q.fee)));
    EXPECT_EQ(quoted.member("transferable_balance"), "1100000000");
    EXPECT_EQ(quoted.member("canonical_ring_outputs"), "64");
    EXPECT_EQ(quoted.member("memo_dropped"), q.memo_dropped);
  }
  // The amount is the largest 64-bit value, so adding a fee would wrap to a small sum that looks
  // affordable; it must be refused by name instead.
  const Answer too_large = post("/quote-transfer", request_body(ring, R"(,"total_outs":64,"amount":18446744073709551615)"));
  EXPECT_EQ(too_large.status, 400u);
  EXPECT_EQ(too_large.body, "{\"error\":\"amount too large\"}\n");
}

}  // namespace
}  // namespace tarvel::cli
