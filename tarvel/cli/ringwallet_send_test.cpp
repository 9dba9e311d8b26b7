// The send command in-process against a scripted node on loopback. Builds are scripted too: each
// one freezes the wallet's output and tracks it under a parseable transaction, as the wallet's own
// build does, so every path can be checked for what it leaves frozen and journaled.
#include "tarvel/cli/ringwallet_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/fake_rpc_node_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/send_test_support.h"

namespace tarvel::cli {
namespace {

using testing::CapturedIo;
using testing::FakeRpcNode;
using common::testing::error_of;

constexpr std::uint64_t kOutputGidx = 7;
constexpr std::uint64_t kOutputAmount = 900'000'000;

// A wallet with one spendable output, and builds that spend it.
class SendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet::OwnedOutput output;
    output.gidx = kOutputGidx;
    output.height = 3;
    output.amount = kOutputAmount;
    output.key_image = common::Bytes(32, 0x77);
    dir_.put({output});

    wallet_.builds.build = [this](const rpcclient::Client&, const wallet::WalletRef& wallet,
                                  const wallet::TransferOrder& order) { return scripted_build(wallet.dir, order.fee); };
    wallet_.builds.release = [](const wallet::WalletRef& wallet, const muroknative::Hash32& txid) {
      return wallet::clear_ring_wallet_frozen_for_tx(wallet.dir, txid, wallet.options);
    };
    wallet_.estimate = [this](const rpcclient::Client&, const muroknative::MurokNativeTxV1&,
                              double) -> common::Result<wallet::AutoFeeEstimate> {
      wallet::AutoFeeEstimate detail = detail_;
      if (!suggestions_.empty()) {
        detail.fee = suggestions_.front();
        if (suggestions_.size() > 1) suggestions_.erase(suggestions_.begin());
      }
      return detail;
    };
    wallet_.quote = [](const rpcclient::Client&, const wallet::WalletRef&,
                       const RingSendRequest& request) -> common::Result<common::RawJson> {
      return common::RawJson{"{\"amount\":" + std::to_string(request.amount) + "}"};
    };
    detail_.vweight = 31'000;
    detail_.input_count = 1;
    detail_.selection_hint = std::string(wallet::kSingleInputSelectionHint);
  }

  wallet::SendBuildResult scripted_build(const std::filesystem::path& dir, std::uint64_t fee) {
    ++builds_;
    muroknative::MurokNativeTxV1 tx = rpc::testing::v3_tx(std::uint32_t(builds_), fee);
    const muroknative::Hash32 txid = muroknative::tx_id(tx);
    auto opened = wallet::open_ring_sqlite(dir);
    if (!opened) return {std::unexpected(opened.error()), std::nullopt};
    if (auto frozen = opened->store->mark_frozen(kOutputGidx); !frozen) return {std::unexpected(frozen.error()), std::nullopt};
    auto row = opened->store->get_by_gidx(kOutputGidx);
    if (auto tracked = opened->store->record_sent_inputs(txid, {**row}); !tracked) {
      return {std::unexpected(tracked.error()), txid};
    }
    return {std::move(tx), txid};
  }

  std::size_t frozen() const { return dir_.frozen_gidxs().size(); }
  std::vector<wallet::SentTransaction> journal() const { return dir_.open().store->list_sent_transactions(0).value(); }
  std::string address() const { return dir_.address(); }

  int run(FakeRpcNode& node, std::vector<std::string> extra) {
    // Minutes for the scripted node's answers: a bound on a fault, not a guess at its speed.
    std::vector<std::string> args{"-walletdir", dir_.path().string(), "-rpc", node.url(), "-wait-ready", "3m",
                                  "-rpc-timeout", "3m"};
    args.insert(args.end(), extra.begin(), extra.end());
    io_ = std::make_unique<CapturedIo>();
    const RingWalletEnvironment environment{params::empty_env(), &common::real_clock()};
    return cmd_ring_wallet_send(args, io_->io, environment, wallet_);
  }
  std::string out() const { return io_->out.str(); }
  std::string err() const { return io_->err.str(); }

  wallet::testing::WalletDir dir_{0x5a};
  RingSendWallet wallet_;
  wallet::AutoFeeEstimate detail_;
  std::vector<std::uint64_t> suggestions_;
  int builds_ = 0;
  std::unique_ptr<CapturedIo> io_;
};

// The fee search: how many builds, which fee the result carries, what each error says, and that
// nothing stays frozen for a transfer given up.
TEST_F(SendFixture, AutoFeeSearchSettlesOrGivesUpWithNothingFrozen) {
  struct Row {
    std::string name;
    std::vector<std::uint64_t> suggestions;
    std::uint64_t fee;
    std::uint64_t cap;
    std::uint64_t policy_max;
    int builds;
    std::uint64_t result_fee;  // 0: an error
    std::string error;
  };
  const std::vector<Row> rows{
      {"settles on the second build", {12'000, 11'000}, 0, 0, 0, 2, 12'000, ""},
      {"rising suggestions: fourth build at the third", {100, 200, 300, 400, 500}, 0, 0, 0, 4, 300, ""},
      {"zero suggestion", {0}, 0, 0, 0, 1, 0, "node returned zero auto-fee suggestion"},
      {"suggestion above the cap", {12'000}, 0, 10'000, 0, 1, 0, "auto fee 12000 exceeds max-auto-fee 10000"},
      {"given fee, cap not consulted", {99'000}, 5'000, 10, 0, 1, 5'000, ""},
      {"given fee above the policy vweight", {1}, 5'000, 0, 30'000, 1, 0,
       "policy_vweight: tx vweight too high (vweight=31000 max=30000 inputs=1 "
       "strategy=csprng-weighted-single-input-with-change-padding-cr5f)"},
  };
  const rpcclient::Client client("http://127.0.0.1:1", "", std::chrono::seconds(1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    builds_ = 0;
    suggestions_ = row.suggestions;
    detail_.policy_max_vweight = row.policy_max;
    CapturedIo io;
    const RingSendRequest request{address(), 1'000'000, row.fee, row.cap, 1.1, ""};
    auto built = build_ring_send_rpc(&client, {dir_.path(), {}}, request, wallet_, io.io);
    EXPECT_EQ(builds_, row.builds);
    if (row.result_fee == 0) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), row.error);
      EXPECT_EQ(frozen(), 0u);
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->fee, row.result_fee);
    EXPECT_EQ(built->vweight, 31'000u);
    auto tx = rpcclient::parse_ring_tx(built->raw_hex);
    ASSERT_TRUE(tx);
    EXPECT_EQ(muroknative::tx_id(*tx), built->txid);
    EXPECT_EQ(tx->fee, row.result_fee);
    EXPECT_EQ(frozen(), 1u);  // the result's input alone
    (void)wallet::clear_ring_wallet_frozen_for_tx(dir_.path(), built->txid);
  }
  // One line per build of a search, on the error stream.
  builds_ = 0;
  detail_.policy_max_vweight = 0;
  suggestions_ = {100, 200, 300, 400};
  CapturedIo io;
  ASSERT_TRUE(build_ring_send_rpc(&client, {dir_.path(), {}}, {address(), 1, 0, 0, 1.1, ""}, wallet_, io.io));
  EXPECT_EQ(io.err.str(),
            "building transfer: attempt 1/4 fee=0\nbuilding transfer: attempt 2/4 fee=100\n"
            "building transfer: attempt 3/4 fee=200\nbuilding transfer: attempt 4/4 fee=300\n");
  EXPECT_TRUE(io.out.str().empty());
  EXPECT_EQ(error_of(build_ring_send_rpc(nullptr, {dir_.path(), {}}, {}, wallet_, io.io)).message(),
            "rpc client is required");
}

// A broadcast whose answer is lost while the node does not report the transfer: the node may still
// mine it, so the entry stays open as "pending" with its input frozen (a later send cannot spend it
// twice), and once the node reports the transfer in a block the refresh confirms it.
TEST_F(SendFixture, LostBroadcastAnswerStaysOpenUntilTheRefreshConfirmsIt) {
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer("sendrawmuroknativetransaction", {200, ""});
  node.answer_result("gettxstatus", R"({"location":"not_found"})");
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "100000000", "-fee", "20000"}), 1);
  EXPECT_EQ(out().rfind("ringwallet send error: node RPC sendrawmuroknativetransaction failed: unexpected end of "
                        "JSON input; raw_tx_hex_bytes=",
                        0),
            0u)
      << out();
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, "pending");
  EXPECT_EQ(entries[0].last_status, "pending");
  EXPECT_EQ(entries[0].last_error.rfind("node RPC sendrawmuroknativetransaction failed: ", 0), 0u);
  EXPECT_EQ(entries[0].fee, 20'000u);
  EXPECT_EQ(frozen(), 1u);

  node.answer_result("gettxstatus", R"({"location":"chain_muroknative","state":"confirmed","height":13,)"
                                    R"("confirmations":1,"txid":")" +
                                        common::to_hex(entries[0].txid) + "\"}");
  ASSERT_TRUE(wallet::refresh_ring_wallet_tx_statuses(
      std::make_unique<rpcclient::Client>(node.url(), "", common::testing::kPatience).get(), dir_.path(), 50));
  entries = journal();
  EXPECT_EQ(entries[0].state, "confirmed");
  const wallet::OwnedOutput input = dir_.row(kOutputGidx);
  EXPECT_TRUE(input.is_spent);
  EXPECT_EQ(input.spent_at_height, 13u);
}

// The journal is what makes the idempotency key and the in-flight refusal hold: when it cannot record
// a built transfer (only that write fails, after the build froze its input), nothing is printed or
// broadcast and the input is free again.
TEST_F(SendFixture, ABuildTheJournalCannotRecordIsNeitherSentNorLeftFrozen) {
  dir_.exec_sql("CREATE TRIGGER refuse_record BEFORE INSERT ON sent_transactions "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending","txid":"ab"})");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-build-only"}}) {
    SCOPED_TRACE(extra.empty() ? "broadcast" : extra.front());
    builds_ = 0;
    std::vector<std::string> args{"-to", address(), "-amount", "5", "-fee", "3000"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(node, args), 1);
    EXPECT_EQ(out(), "ringwallet send error: database or disk is full\n");
    EXPECT_EQ(builds_, 1);
    EXPECT_EQ(frozen(), 0u);
    EXPECT_TRUE(journal().empty());
  }
  for (const auto& seen : node.seen()) EXPECT_EQ(seen.body.find("sendraw"), std::string::npos);
}

// Once the node took the transfer, a journal update that fails changes neither the outcome nor the
// status: a warning names the transfer, and the entry, still "built" with its input frozen, keeps
// the next send from paying again.
TEST_F(SendFixture, AFailedJournalUpdateAfterTheBroadcastWarnsAndKeepsTheSuccess) {
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending","txid":"ab"})");
  node.answer_result("gettxstatus", R"({"state":"pending","location":"mempool_v21"})");
  dir_.exec_sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON sent_transactions "
                "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-fee", "3000"}), 0) << out();
  ASSERT_EQ(journal().size(), 1u);
  const std::string txid = common::to_hex(journal().front().txid);
  EXPECT_EQ(out().rfind("txid: " + txid + "\nfee: 3000\nvweight: 31000\n{\n", 0), 0u) << out();
  EXPECT_EQ(err(), "ringwallet send warning: txid " + txid +
                       ": storing journal state \"pending\" failed: database is locked\n");
  EXPECT_EQ(journal().front().state, "built");
  EXPECT_EQ(frozen(), 1u);

  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-fee", "3000"}), 1);
  EXPECT_EQ(out(),
            "ringwallet send error: wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync "
            "before sending again\n");
  EXPECT_EQ(builds_, 1);
}

// A broadcast the node refused, whose "broadcast-failed" record failed in turn, leaves its entry
// "built" (its input released): in flight for ten minutes, then, as the node does not hold it,
// settled by the next send's refresh, which goes ahead. The first transfer is never sent again.
TEST_F(SendFixture, ABuiltEntryWhoseFailedBroadcastWasNotRecordedIsSettled) {
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer("sendrawmuroknativetransaction",
              {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-26,"message":"murok_precheck: bad ring"}})"});
  node.answer_result("gettxstatus", R"({"location":"not_found"})");
  dir_.exec_sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON sent_transactions "
                "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  const std::vector<std::string> send{"-to", address(), "-amount", "5", "-fee", "3000"};
  EXPECT_EQ(run(node, send), 1);
  ASSERT_EQ(journal().size(), 1u);
  const wallet::SentTransaction first = journal().front();
  EXPECT_EQ(first.state, "built");
  EXPECT_EQ(frozen(), 0u);
  dir_.exec_sql("DROP TRIGGER refuse_update");

  EXPECT_EQ(run(node, send), 1);
  EXPECT_EQ(out(),
            "ringwallet send error: wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync "
            "before sending again\n");
  dir_.exec_sql("UPDATE sent_transactions SET created_at = created_at - 600");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending"})");
  EXPECT_EQ(run(node, send), 0) << out();
  EXPECT_EQ(builds_, 2);
  for (const wallet::SentTransaction& entry : journal()) {
    if (entry.txid != first.txid) continue;
    EXPECT_EQ(entry.state, "broadcast-failed");
    EXPECT_EQ(entry.last_error, wallet::kStoppedSendError);
  }
  std::size_t first_sent = 0;
  for (const auto& seen : node.seen()) first_sent += seen.body.find(first.raw_tx_hex) != std::string::npos ? 1 : 0;
  EXPECT_EQ(first_sent, 1u);
}

// A release that fails leaves the input frozen, which only makes the next send wait: the printed
// transfer and status 0 stand, and a warning names the transfer.
TEST_F(SendFixture, AReleaseThatFailsIsWarnedAbout) {
  dir_.exec_sql("CREATE TRIGGER refuse_release BEFORE UPDATE OF is_frozen ON outputs WHEN NEW.is_frozen = 0 "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  FakeRpcNode node;
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-fee", "3000", "-build-only"}), 0) << out();
  const std::string txid = common::to_hex(journal().front().txid);
  EXPECT_EQ(out().rfind("txid: " + txid + "\n", 0), 0u) << out();
  EXPECT_EQ(err(), "ringwallet send warning: txid " + txid + ": releasing its frozen inputs failed: disk I/O error\n");
  EXPECT_EQ(frozen(), 1u);
}

// A status report that cannot be read cannot vouch that nothing is in flight: the send, a quote
// included, is refused with the report's error.
TEST_F(SendFixture, AStatusReportThatFailsRefusesTheSend) {
  dir_.exec_sql("INSERT INTO sent_transactions (txid, recipient_address, sent_amount, fee, state) "
                "VALUES ('not hex', '', 0, 0, 'pending')");
  FakeRpcNode node;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-quote-only"}}) {
    std::vector<std::string> args{"-to", address(), "-amount", "5", "-fee", "3000"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(node, args), 1);
    EXPECT_EQ(out(), "ringwallet send error: bad txid encoding in sent_transactions\n");
  }
  EXPECT_EQ(builds_, 0);
}

// In mode auto a refused broadcast is followed by the data-directory build, after the fallback line.
TEST_F(SendFixture, AutoModeFallsBackToTheDataDirectoryAfterAFailedBroadcast) {
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer("sendrawmuroknativetransaction",
              {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"policy_feerate"}})"});
  common::testing::TempDir no_chain;
  EXPECT_EQ(run(node, {"-mode", "AUTO", "-datadir", (no_chain.path() / "none").string(), "-to", address(),
                       "-amount", "5", "-fee", "20000"}),
            1);
  EXPECT_EQ(out().rfind("rpc send fallback: node RPC sendrawmuroknativetransaction failed: policy_feerate; ", 0), 0u)
      << out();
  EXPECT_NE(out().find("\nopenChain error: "), std::string::npos) << out();
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal().front().state, "broadcast-failed");
  EXPECT_EQ(frozen(), 0u);
}

// -build-only and -broadcast=false print the transfer, journal it unsent, free its input and send
// nothing; the next send is not refused.
TEST_F(SendFixture, UnsentBuildsLeaveTheWalletFreeToSendAgain) {
  for (const std::string option : {"-build-only", "-broadcast=false"}) {
    SCOPED_TRACE(option);
    FakeRpcNode node;
    EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-fee", "3000", option}), 0) << out();
    const auto entries = journal();
    const auto entry_it = std::ranges::find_if(entries, [&](const wallet::SentTransaction& sent) {
      return out().rfind("txid: " + common::to_hex(sent.txid) + "\n", 0) == 0;
    });
    ASSERT_NE(entry_it, entries.end()) << out().substr(0, 100);
    const wallet::SentTransaction& entry = *entry_it;
    EXPECT_TRUE(out() == "txid: " + common::to_hex(entry.txid) + "\nfee: 3000\nvweight: 31000\nraw_muroknative_tx: " +
                             entry.raw_tx_hex + "\n")
        << out().substr(0, 200);
    EXPECT_EQ(entry.state, "built-unsent");
    EXPECT_EQ(entry.last_status, "local-build");
    EXPECT_EQ(frozen(), 0u);
    for (const auto& seen : node.seen()) EXPECT_EQ(seen.body.find("sendraw"), std::string::npos);
  }
  FakeRpcNode node;
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-quote-only"}), 0) << out();
  EXPECT_NE(out().find("\"memo_max_bytes\": 240"), std::string::npos) << out();
}

// Refusals before anything is built: the usage line, a pending transfer, a frozen input; a quote
// that fails prints its report and ends with status 1.
TEST_F(SendFixture, RefusalsBuildNothing) {
  FakeRpcNode node;
  node.answer_result("gettxstatus", R"({"location":"not_found"})");
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "0"}), 1);
  EXPECT_EQ(out(), "usage: -to <ring address> -amount <atomic units> [-memo text]\n");

  // A quote that cannot reach the node (the fixture's output is not spendable by the wallet's own
  // builder, so the refusal is scripted with the client's wording).
  wallet_.quote = [](const rpcclient::Client&, const wallet::WalletRef&,
                     const RingSendRequest&) -> common::Result<common::RawJson> {
    return common::fail("dial tcp 127.0.0.1:1: connect: connection refused");
  };
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-quote-only", "-memo", "hi"}), 1);
  EXPECT_NE(out().find("\"error\": \"node RPC is not reachable; make sure the node service is running and the -rpc "
                       "URL/token are correct\""),
            std::string::npos)
      << out();
  EXPECT_NE(out().find("\"memo_bytes\": 2,"), std::string::npos) << out();

  dir_.freeze(kOutputGidx);
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5"}), 1);
  EXPECT_EQ(out(),
            "ringwallet send error: wallet has frozen inputs (gidx 7); run ringwallet-sync, which frees the inputs "
            "of a send that stopped 10 minutes after it claimed them, and verify recent_sent before sending again\n");
  wallet::SentTransaction pending;
  pending.txid = muroknative::Hash32{};
  pending.txid[0] = 1;
  pending.state = "pending";
  ASSERT_TRUE(wallet::record_sent_murok_native(dir_.path(), pending));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-to", address(), "-amount", "5"},
        std::vector<std::string>{"-to", address(), "-amount", "5", "-quote-only"}}) {
    EXPECT_EQ(run(node, extra), 1);
    EXPECT_EQ(out(),
              "ringwallet send error: wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync "
              "before sending again\n");
  }
  EXPECT_EQ(builds_, 0);
}

// Values no option can mean are refused before any work, as every malformed option is: the
// option's name and what it takes on the error stream, status 2, nothing asked of the node, nothing
// quoted, built or sent, whatever the send would have done. The limits themselves are taken.
TEST_F(SendFixture, OptionValuesOutOfRangeAreRefusedBeforeAnyWork) {
  FakeRpcNode node;
  int quotes = 0;
  wallet_.quote = [&quotes](const rpcclient::Client&, const wallet::WalletRef&,
                            const RingSendRequest& request) -> common::Result<common::RawJson> {
    ++quotes;
    return common::RawJson{"{\"fee_safety\":" + common::format_float(request.fee_safety, 'g') + "}"};
  };
  const std::string long_memo(241, 'm');
  const struct {
    std::vector<std::string> option;
    std::string error;
  } rows[] = {
      {{"-fee-safety", "-3"},
       R"(invalid value "-3" for flag -fee-safety: must be a finite number, 0 or more (0 means 1.1))"},
      {{"-fee-safety", "NaN"},
       R"(invalid value "NaN" for flag -fee-safety: must be a finite number, 0 or more (0 means 1.1))"},
      {{"-fee-safety=+Inf"},
       R"(invalid value "+Inf" for flag -fee-safety: must be a finite number, 0 or more (0 means 1.1))"},
      {{"-memo", long_memo}, "invalid value \"" + long_memo + "\" for flag -memo: memo exceeds 240 bytes"},
  };
  for (const auto& row : rows) {
    for (const char* what : {"-quote-only", "-build-only", "-broadcast"}) {
      SCOPED_TRACE(row.option[0] + " " + what);
      std::vector<std::string> args{"-to", address(), "-amount", "5", what};
      args.insert(args.end(), row.option.begin(), row.option.end());
      EXPECT_EQ(run(node, args), 2);
      EXPECT_TRUE(err().starts_with(row.error + "\nUsage of ringwallet-send:\n")) << err();
      EXPECT_EQ(out(), "");
    }
  }
  EXPECT_EQ(node.seen().size(), 0u);
  EXPECT_EQ(quotes, 0);
  EXPECT_EQ(builds_, 0);
  EXPECT_TRUE(journal().empty());

  EXPECT_EQ(
      run(node, {"-to", address(), "-amount", "5", "-quote-only", "-fee-safety", "0", "-memo", std::string(240, 'm')}),
      0);
  EXPECT_NE(out().find("\"memo_bytes\": 240,"), std::string::npos) << out();
  EXPECT_NE(out().find("\"quote\": {\"fee_safety\":0}"), std::string::npos) << out();
}

// -memo is said, once and on the error stream, to stay in this wallet's journal: by the quote and by
// every send that has one, and by nothing without one. Standard output is the same with a memo as
// without (the quote's own memo members aside), and the journal keeps the memo.
TEST_F(SendFixture, AMemoIsSaidToStayInTheJournalAndChangesNoOutput) {
  const std::string memo = "thanks for the tea";
  const std::string notice =
      "ringwallet send warning: the memo is kept in this wallet's journal only and does not reach the receiver\n";
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending","txid":"ab"})");
  node.answer_result("gettxstatus", R"({"location":"mempool_v21","state":"pending","fee":3000})");
  for (const std::string what : {"-quote-only", "-build-only", "-broadcast"}) {
    SCOPED_TRACE(what);
    std::string outputs[2];
    for (const bool with_memo : {false, true}) {
      // The same build each time, from a wallet with nothing sent.
      builds_ = 0;
      dir_.exec_sql(
          "DELETE FROM sent_transactions; DELETE FROM sent_inputs; "
          "UPDATE outputs SET is_frozen = 0, frozen_at = 0, frozen_by = ''");
      std::vector<std::string> args{"-to", address(), "-amount", "5", "-fee", "3000", what};
      if (with_memo) args.insert(args.end(), {"-memo", memo});
      EXPECT_EQ(run(node, args), 0) << out();
      EXPECT_EQ(err(), with_memo ? notice : "");
      outputs[with_memo] = out();
      if (what != "-quote-only") {
        EXPECT_EQ(journal().at(0).memo, with_memo ? memo : "");
      }
    }
    std::string expected = outputs[0];
    if (what == "-quote-only") {
      for (const auto& [bare, given] :
           {std::pair<std::string, std::string>{"\"memo\": \"\"", "\"memo\": \"" + memo + "\""},
            {"\"memo_bytes\": 0", "\"memo_bytes\": 18"}}) {
        const auto at = expected.find(bare);
        ASSERT_NE(at, std::string::npos) << expected;
        expected.replace(at, bare.size(), given);
      }
    }
    EXPECT_EQ(outputs[1], expected);
  }
}

// A reused key builds nothing, reports the first transfer as the node now sees it, and stores that.
TEST_F(SendFixture, IdempotentReuseAsksTheNodeAndUpdatesTheEntry) {
  FakeRpcNode node;
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-fee", "3000", "-build-only", "-idempotency-key", " k1 "}),
            0);
  const std::string txid = common::to_hex(journal().front().txid);
  node.answer_result("gettxstatus", R"({"state":"pending","location":"mempool_v21","txid":")" + txid +
                                        R"(","fee":3000,"weight":1200,"vweight":31000})");
  EXPECT_EQ(run(node, {"-to", address(), "-amount", "5", "-idempotency-key", "k1"}), 0);
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(out().rfind("txid: " + txid + "\nfee: 3000\n{\n", 0), 0u) << out();
  EXPECT_NE(out().find("\"idempotent_reuse\": true"), std::string::npos);
  EXPECT_NE(out().find("\"location\": \"mempool_v21\""), std::string::npos);
  EXPECT_NE(out().find("\"confirmations\": 0"), std::string::npos);
  EXPECT_EQ(journal().front().state, "pending");
  EXPECT_EQ(journal().front().last_status, "mempool_v21");
}

// -broadcast-only wins over every other option and journals nothing; a file's trailing newline is
// trimmed, a directory is taken as text, trailing bytes are refused.
TEST_F(SendFixture, BroadcastOnlySendsAnExistingTransaction) {
  FakeRpcNode node;
  node.answer_result("getblockcount", "12");
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending","txid":"ab"})");
  node.answer("gettxstatus", {500, ""});
  const std::string hex = common::to_hex(muroknative::serialize_full(rpc::testing::v3_tx(9, 4000)));
  const std::filesystem::path file = dir_.path() / "tx.hex";
  std::ofstream(file) << hex << "\n";
  EXPECT_EQ(run(node, {"-broadcast-only", file.string(), "-build-only", "-quote-only", "-to", "x", "-amount", "1"}), 0)
      << out();
  EXPECT_EQ(out(), "{\n  \"accepted\": true,\n  \"state\": \"pending\",\n  \"txid\": \"ab\",\n  \"wtxid\": \"\"\n}\n");
  bool sent = false;
  for (const auto& seen : node.seen()) sent |= seen.body.find(hex) != std::string::npos;
  EXPECT_TRUE(sent);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(builds_, 0);

  EXPECT_EQ(run(node, {"-broadcast-only", dir_.path().string()}), 1);
  EXPECT_EQ(out().rfind("ringwallet send error: ", 0), 0u);
  EXPECT_EQ(run(node, {"-broadcast-only", hex + "00"}), 1);
  EXPECT_EQ(out(), "ringwallet send error: unexpected trailing data in raw muroknative tx\n");
}

TEST(RingWalletSendStatus, PendingAndFrozenCountsReadAnyNumberKind) {
  using wallet::StatusValue;
  const wallet::StatusMap status{{"a", StatusValue{std::int64_t{2}}},
                                 {"b", StatusValue{std::uint64_t{3}}},
                                 {"c", StatusValue{std::string("4")}},
                                 {"d", StatusValue{true}}};
  EXPECT_EQ(status_count(status, "a"), 2);
  EXPECT_EQ(status_count(status, "b"), 3);
  EXPECT_EQ(status_count(status, "c"), 0);
  EXPECT_EQ(status_count(status, "d"), 0);
  EXPECT_EQ(status_count(status, "missing"), 0);
}

}  // namespace
}  // namespace tarvel::cli
