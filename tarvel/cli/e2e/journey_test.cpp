// A private transfer across real processes: a miner node M on a pre-mined chain, a relay node R
// that syncs from genesis through M, and three wallets that reach the chain only through R. A pays
// B, B spends what it received to C; each transfer travels R -> M over the peer network, is mined
// by M and comes back to R.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/json_view.h"
#include "common/strings.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kFirstAmount = 100'000'000;
constexpr std::uint64_t kSecondAmount = 50'000'000;

// The wallet's "balance" from a status report printed by a wallet command after its first line.
std::optional<std::uint64_t> reported_balance(std::string_view text) {
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto json = common::json_view::parse(common::trim_space(text.substr(open)));
  if (!json) return std::nullopt;
  std::optional<std::uint64_t> balance;
  if (!common::json_view::Fields::of(*json, "status").field("balance", balance).finish()) return std::nullopt;
  return balance;
}

class Journey : public ::testing::Test {
 protected:
  // Syncs the wallet through `node`; its balance afterwards.
  std::optional<std::uint64_t> sync(std::string_view wallet, const NodeProcess& node) {
    const ProgramRun synced =
        run_logged(run_, wallet_args(run_, "ringwallet-sync", wallet, node, {"-progress=false"}));
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
    return reported_balance(synced.out);
  }
  // Waits until `node` reports the transfer in a block; the node's last answer on failure.
  ::testing::AssertionResult confirmed(std::string_view step, const NodeProcess& node, const muroknative::Hash32& txid) {
    std::string last;
    const bool done = waiter_.until(step, [&] {
      auto status = node.rpc().get_tx_status(txid);
      last = status ? "location=" + status->location + " confirmations=" + std::to_string(status->confirmations)
                    : "error: " + status.error().message();
      return status && status->location == "chain_muroknative" && status->confirmations >= 1;
    });
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << node.name() << " last answered " << last;
  }

  RunDir run_;
  StepWaiter waiter_;
};

TEST_F(Journey, PrivateTransfersBetweenWalletsReachThroughTheRelayNodeAndAreMined) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b"), c = init_wallet(run_, "c");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  auto premined = premine({run_.path() / "m", a, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();

  NodeProcess m(run_, "m", run_.path() / "m",
                {"-mine", "-mine-address", c, "-mine-every", "60s", "-mine-startup-jitter", "0", "-mine-tick-jitter",
                 "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  NodeProcess r(run_, "r", run_.path() / "r", {"-connect", m.p2p_address()});
  ASSERT_TRUE(waiter_.until("r syncs the pre-mined chain from m", [&] {
    auto count = r.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  })) << "logs in " << run_.logs();

  // A pays B through R with the automatic fee.
  const std::optional<std::uint64_t> a_before = sync("a", r);
  ASSERT_TRUE(a_before);
  EXPECT_GE(*a_before, kPreminedBlocks * 5'000'000'000ull);
  const ProgramRun quote = run_logged(
      run_, wallet_args(run_, "ringwallet-send", "a", r,
                        {"-to", b, "-amount", std::to_string(kFirstAmount), "-quote-only"}));
  EXPECT_EQ(quote.status, 0) << quote.out;
  EXPECT_NE(quote.out.find("\"memo_max_bytes\": 240"), std::string::npos) << quote.out;
  const ProgramRun first = run_logged(
      run_, wallet_args(run_, "ringwallet-send", "a", r, {"-to", b, "-amount", std::to_string(kFirstAmount)}));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto first_txid = rpcclient::parse_hex32(labelled(first.out, "txid"));
  ASSERT_TRUE(first_txid) << first.out;
  const std::uint64_t first_fee = std::stoull("0" + labelled(first.out, "fee"));
  EXPECT_GT(first_fee, 0u);
  EXPECT_NE(first.err.find("building transfer: attempt 1/4 fee=0"), std::string::npos) << first.err;
  ASSERT_TRUE(confirmed("m mines A's transfer and r holds it", r, *first_txid));

  // B received it and spends it to C.
  const std::optional<std::uint64_t> b_balance = sync("b", r);
  ASSERT_EQ(b_balance, kFirstAmount);
  const ProgramRun second = run_logged(
      run_, wallet_args(run_, "ringwallet-send", "b", r, {"-to", c, "-amount", std::to_string(kSecondAmount)}));
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  auto second_txid = rpcclient::parse_hex32(labelled(second.out, "txid"));
  ASSERT_TRUE(second_txid) << second.out;
  ASSERT_TRUE(confirmed("m mines B's transfer and r holds it", r, *second_txid));

  // C holds exactly the amount B sent, beside the mints M paid it.
  sync("c", r);
  {
    auto opened = wallet::open_ring_sqlite(run_.path() / "c");
    ASSERT_TRUE(opened) << opened.error().message();
    auto outputs = opened->store->list_recent_outputs(0);
    ASSERT_TRUE(outputs);
    EXPECT_EQ(std::ranges::count(*outputs, kSecondAmount, &wallet::OwnedOutput::amount), 1);
  }
  // A's transfer is settled: confirmed, its input spent, the balance lower by amount and fee.
  const std::optional<std::uint64_t> a_after = sync("a", r);
  EXPECT_EQ(a_after, *a_before - kFirstAmount - first_fee);
  {
    auto opened = wallet::open_ring_sqlite(run_.path() / "a");
    ASSERT_TRUE(opened) << opened.error().message();
    auto sent = opened->store->list_sent_transactions(0);
    ASSERT_TRUE(sent);
    const auto entry = std::ranges::find(*sent, *first_txid, &wallet::SentTransaction::txid);
    ASSERT_NE(entry, sent->end());
    EXPECT_EQ(entry->state, "confirmed");
    auto inputs = opened->store->list_tracked_inputs(*first_txid);
    ASSERT_TRUE(inputs);
    ASSERT_FALSE(inputs->empty());
    for (const wallet::OwnedOutput& input : *inputs) {
      auto row = opened->store->get_by_gidx(input.gidx);
      ASSERT_TRUE(row && *row);
      EXPECT_TRUE((*row)->is_spent) << "gidx " << input.gidx;
    }
  }

  // R holds every block of M with its ring payload.
  EXPECT_TRUE(waiter_.until("r holds every block and ring payload of m", [&] {
    auto tip = m.rpc().get_block_count();
    if (!tip) return false;
    auto of_m = stored_blocks(m.rpc(), *tip);
    return of_m && stored_blocks(r.rpc(), *tip) == of_m;
  }));
  EXPECT_EQ(r.stop(waiter_), 0);
  EXPECT_EQ(m.stop(waiter_), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
