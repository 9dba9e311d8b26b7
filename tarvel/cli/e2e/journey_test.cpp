// A private transfer across real processes: a miner node M on a pre-mined chain, a relay node R
// that syncs from genesis through M, and three wallets that reach the chain only through R. A pays
// B, B spends what it received to C; each transfer travels R -> M over the peer network, is mined
// by M and comes back to R. And wallets restored from their 24 words alone, with no journal of
// their sends, know what they spent.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <optional>

#include "common/hex.h"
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
constexpr std::uint64_t kSmallAmount = 10'000'000;

// What a wallet's rows say of each output: its amount and its spend.
struct OutputState {
  std::uint64_t gidx = 0;
  std::uint64_t amount = 0;
  bool is_spent = false;
  std::uint64_t spent_at_height = 0;
  muroknative::Hash32 spent_by_txid{};
  bool operator==(const OutputState&) const = default;
};
void PrintTo(const OutputState& s, std::ostream* out) {
  *out << "{gidx " << s.gidx << " amount " << s.amount;
  if (s.is_spent) *out << " spent at " << s.spent_at_height << " by " << common::to_hex(s.spent_by_txid);
  *out << "}";
}

std::vector<OutputState> output_states(const std::filesystem::path& wallet) {
  auto opened = wallet::open_ring_sqlite(wallet);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return {};
  const std::vector<wallet::OwnedOutput> rows =
      opened->store->list_recent_outputs(0).value_or(std::vector<wallet::OwnedOutput>{});
  std::vector<OutputState> states;
  for (const wallet::OwnedOutput& row : rows) {
    states.push_back({row.gidx, row.amount, row.is_spent, row.spent_at_height, row.spent_by_txid});
  }
  std::ranges::sort(states, {}, &OutputState::gidx);
  return states;
}

// The key image the one input of the transaction in `raw_hex` publishes; nullopt for anything else.
std::optional<muroknative::Hash32> spent_key_image(std::string_view raw_hex) {
  auto tx = rpcclient::parse_ring_tx(raw_hex);
  if (!tx || tx->vin.size() != 1) return std::nullopt;
  return tx->vin[0].key_image;
}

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
  // A send of `amount` from `wallet` to `to` through `node` with the automatic fee: the command's run
  // and the txid it printed (nullopt, with a test failure, when it failed).
  struct Sent {
    ProgramRun run;
    std::optional<muroknative::Hash32> txid;
  };
  Sent send(std::string_view wallet, const NodeProcess& node, std::string_view to, std::uint64_t amount) {
    Sent sent{run_logged(run_, wallet_args(run_, "ringwallet-send", wallet, node,
                                           {"-to", std::string(to), "-amount", std::to_string(amount)})),
              std::nullopt};
    EXPECT_EQ(sent.run.status, 0) << sent.run.out << sent.run.err;
    if (auto txid = rpcclient::parse_hex32(labelled(sent.run.out, "txid"))) sent.txid = *txid;
    EXPECT_TRUE(sent.txid) << sent.run.out;
    return sent;
  }
  // A build of `amount` to `to` from `wallet`, neither broadcast nor journaled as in flight: over
  // `node`'s RPC, or with `datadir` from that data directory.
  ProgramRun build_only(std::string_view wallet, const NodeProcess& node, std::string_view to, std::uint64_t amount,
                        std::optional<std::filesystem::path> datadir = std::nullopt) {
    std::vector<std::string> extra{"-to", std::string(to), "-amount", std::to_string(amount)};
    if (datadir) {
      extra.insert(extra.end(), {"-mode", "datadir", "-datadir", datadir->string()});
    } else {
      extra.push_back("-build-only");
    }
    return run_logged(run_, wallet_args(run_, "ringwallet-send", wallet, node, extra));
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
  const Sent first = send("a", r, b, kFirstAmount);
  const std::optional<muroknative::Hash32>& first_txid = first.txid;
  ASSERT_TRUE(first_txid);
  const std::uint64_t first_fee = std::stoull("0" + labelled(first.run.out, "fee"));
  EXPECT_GT(first_fee, 0u);
  EXPECT_NE(first.run.err.find("building transfer: attempt 1/4 fee=0"), std::string::npos) << first.run.err;
  ASSERT_TRUE(confirmed("m mines A's transfer and r holds it", r, *first_txid));

  // B received it and spends it to C.
  const std::optional<std::uint64_t> b_balance = sync("b", r);
  ASSERT_EQ(b_balance, kFirstAmount);
  const std::optional<muroknative::Hash32> second_txid = send("b", r, c, kSecondAmount).txid;
  ASSERT_TRUE(second_txid);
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

// A pays B, B spends what it received to C. Then A's and B's words, restored into new folders and
// synced from zero (over M's RPC, and from M's data directory beside the running node), give the
// same balance and the same spent outputs, at the same height and by the same transaction, as the
// wallets that journaled their sends; and B's restore builds from its change, never from the output
// it spent, which was the only one that covered more than its change.
TEST_F(Journey, WalletsRestoredFromTheirWordsKnowWhatTheySpent) {
  const NewWallet a = init_wallet_with_words(run_, "a"), b = init_wallet_with_words(run_, "b");
  const std::string c = init_wallet(run_, "c");
  ASSERT_FALSE(a.words.empty() || b.words.empty() || c.empty());
  auto premined = premine({run_.path() / "m", a.address, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  NodeProcess m(run_, "m", run_.path() / "m",
                {"-mine", "-mine-address", c, "-mine-every", "60s", "-mine-startup-jitter", "0", "-mine-tick-jitter",
                 "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  const auto serves_the_premined_chain = [&] {
    auto count = m.rpc().get_block_count();
    return count && *count >= std::uint64_t(kPreminedBlocks);
  };
  ASSERT_TRUE(waiter_.until("m serves the pre-mined chain", serves_the_premined_chain)) << "logs in " << run_.logs();
  ASSERT_TRUE(sync("a", m));
  const std::optional<muroknative::Hash32> first_txid = send("a", m, b.address, kFirstAmount).txid;
  ASSERT_TRUE(first_txid);
  ASSERT_TRUE(confirmed("m mines A's transfer", m, *first_txid));
  ASSERT_EQ(sync("b", m), kFirstAmount);
  const std::optional<muroknative::Hash32> second_txid = send("b", m, c, kSecondAmount).txid;
  ASSERT_TRUE(second_txid);
  ASSERT_TRUE(confirmed("m mines B's transfer", m, *second_txid));
  auto second_tx = m.rpc().get_tx_status(*second_txid);
  ASSERT_TRUE(second_tx);
  std::string second_raw;
  ASSERT_TRUE(
      m.rpc().call_into("getrawtransaction", std::vector<std::string>{common::to_hex(*second_txid)}, second_raw));
  const std::optional<muroknative::Hash32> b_spent = spent_key_image(second_raw);
  ASSERT_TRUE(b_spent) << second_raw.substr(0, 100);

  const std::optional<std::uint64_t> a_balance = sync("a", m), b_balance = sync("b", m);
  ASSERT_TRUE(a_balance && b_balance);
  const std::vector<OutputState> a_states = output_states(run_.path() / "a");
  const std::vector<OutputState> b_states = output_states(run_.path() / "b");
  ASSERT_EQ(std::ranges::count(b_states, true, &OutputState::is_spent), 1);
  const OutputState& b_spent_output = *std::ranges::find(b_states, true, &OutputState::is_spent);
  EXPECT_EQ(b_spent_output.amount, kFirstAmount);
  EXPECT_EQ(b_spent_output.spent_by_txid, *second_txid);
  EXPECT_EQ(b_spent_output.spent_at_height, second_tx->height);
  ASSERT_EQ(b_states.size(), 2u);
  const std::uint64_t b_change = std::ranges::find(b_states, false, &OutputState::is_spent)->amount;
  const std::uint64_t b_fee = kFirstAmount - kSecondAmount - b_change;
  ASSERT_GT(b_change, kSmallAmount + b_fee) << "the change covers a small send at the fee B paid";

  const std::string datadir_sync = "-datadir=" + (run_.path() / "m").string();
  const struct {
    const char* name;
    std::string original;
    std::string words;
    std::optional<std::uint64_t> balance;
    const std::vector<OutputState>* states;
    bool offline;
  } restores[] = {
      {"A over RPC", "a", a.words, a_balance, &a_states, false},
      {"B over RPC", "b", b.words, b_balance, &b_states, false},
      {"B from the data directory", "b", b.words, b_balance, &b_states, true},
  };
  for (const auto& r : restores) {
    SCOPED_TRACE(r.name);
    const std::string folder = r.original + (r.offline ? "-offline" : "-words");
    restore_wallet(run_, folder, r.words);
    std::optional<std::uint64_t> restored_balance;
    if (r.offline) {
      const ProgramRun synced = run_logged(
          run_, wallet_args(run_, "ringwallet-sync", folder, m, {"-progress=false", "-mode", "datadir", datadir_sync}));
      ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
      restored_balance = reported_balance(synced.out);
    } else {
      restored_balance = sync(folder, m);
    }
    EXPECT_EQ(restored_balance, r.balance);
    EXPECT_EQ(output_states(run_.path() / folder), *r.states);
  }

  // B's restores build from the change, with another key image than the spent output's; an amount
  // only the spent output covered is refused.
  for (const auto& [folder, datadir] : {std::pair<std::string, std::optional<std::filesystem::path>>{"b-words", {}},
                                        {"b-offline", run_.path() / "m"}}) {
    SCOPED_TRACE(folder);
    const ProgramRun small = build_only(folder, m, c, kSmallAmount, datadir);
    ASSERT_EQ(small.status, 0) << small.out << small.err;
    const auto key_image = spent_key_image(labelled(small.out, "raw_muroknative_tx"));
    ASSERT_TRUE(key_image) << small.out;
    EXPECT_NE(*key_image, *b_spent);
    const ProgramRun large = build_only(folder, m, c, b_change + 1, datadir);
    EXPECT_NE(large.status, 0) << large.out;
    EXPECT_NE(large.out.find("insufficient funds"), std::string::npos) << large.out << large.err;
    EXPECT_EQ(labelled(large.out, "raw_muroknative_tx"), "");
  }
  EXPECT_EQ(m.stop(waiter_), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
