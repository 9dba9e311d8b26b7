// A miner node that holds a pooled transfer receives a longer branch that mined the transfer in its
// first block, and switches to it, as real processes on 127.0.0.1. Its next block must be one its
// peer accepts: a miner that kept the mined transfer in its pool would build every block on it, and
// its own chain would refuse each for the spent key image.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/cli/e2e/ring_branches.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kTransferAmount = 100'000'000;

// Miner options that mine at once and then every `every`, with the sync-safe gate and the need of a
// peer as a node runs them by default: a miner mines only while a peer is connected.
std::vector<std::string> miner_options(const std::string& address, std::string_view every) {
  return {"-mine", "-mine-address",     address, "-mine-every", std::string(every), "-mine-startup-jitter",
          "0",     "-mine-tick-jitter", "0"};
}

// B mines the transfer T into X1 and builds on it; M holds a block A1 of its own at X1's height and T
// in its pool, receives B's branch and switches to it. M's next block reaches B.
TEST(BranchSwitch, AMinerWhosePooledTransferWasMinedOnTheBranchItSwitchedToMinesBlocksItsPeersAccept) {
  RunDir run;
  StepWaiter waiter;
  const std::string payer = init_wallet(run, "a"), payee = init_wallet(run, "r"), miner = init_wallet(run, "c");
  ASSERT_FALSE(payer.empty() || payee.empty() || miner.empty());
  auto premined = premine({run.path() / "m", payer, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  for (const char* copy : {"b", "q"}) {
    std::filesystem::copy(run.path() / "m", run.path() / copy, std::filesystem::copy_options::recursive);
  }

  // B, with T in its pool, mines once Q connects: X1 carries T; B goes on until its branch is three
  // blocks long, heavier than any one block or two that M could hold at the fork.
  std::string transfer_hex;
  muroknative::Hash32 transfer{};
  std::uint64_t branch_tip = 0;
  {
    NodeProcess b(run, "b", run.path() / "b", miner_options(miner, "1s"));
    ASSERT_TRUE(waiter.until("b serves the pre-mined chain", [&] { return serves(b, kPreminedBlocks); }))
        << "logs in " << run.logs();
    const ProgramRun synced = run_logged(run, wallet_args(run, "ringwallet-sync", "a", b, {"-progress=false"}));
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
    const ProgramRun built =
        run_logged(run, wallet_args(run, "ringwallet-send", "a", b,
                                    {"-to", payee, "-amount", std::to_string(kTransferAmount), "-build-only"}));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    transfer_hex = labelled(built.out, "raw_muroknative_tx");
    auto submitted = b.rpc().send_raw_murok_native_transaction(transfer_hex);
    ASSERT_TRUE(submitted && submitted->accepted) << (submitted ? submitted->state : submitted.error().message());
    auto parsed = rpcclient::parse_hex32(submitted->txid);
    ASSERT_TRUE(parsed);
    transfer = *parsed;

    NodeProcess q(run, "q", run.path() / "q", {"-connect", b.p2p_address()});
    ASSERT_TRUE(waiter.until("b mines a branch of three blocks",
                             [&] {
                               auto count = b.rpc().get_block_count();
                               return count && *count >= std::uint64_t(kPreminedBlocks) + 3;
                             }))
        << "logs in " << run.logs();
    EXPECT_EQ(q.stop(waiter), 0);
    EXPECT_EQ(b.stop(waiter), 0);
  }

  // M holds its own block A1 at X1's height, mined by the stand-alone miner (no pool).
  const ProgramRun a1 = run_logged(
      run, {"mine", "-datadir", (run.path() / "m").string(), "-n", "1", "-address", miner, "-db-sync", "normal"});
  ASSERT_EQ(a1.status, 0) << a1.out << a1.err;

  // M mines every 20 s while a peer is connected; with none yet, its first attempt is skipped, and
  // T goes into its pool. Then B, its branch stored, connects to M.
  NodeProcess m(run, "m", run.path() / "m", miner_options(miner, "20s"));
  ASSERT_TRUE(waiter.until(
      "m skips mining without a peer",
      [&] { return m.log_text().find("[Mine][CR5T17] skipped: no peers connected") != std::string::npos; }))
      << "logs in " << run.logs();
  auto pooled = m.rpc().send_raw_murok_native_transaction(transfer_hex);
  ASSERT_TRUE(pooled && pooled->accepted) << (pooled ? pooled->state : pooled.error().message());
  NodeProcess b(run, "b2", run.path() / "b", {"-connect", m.p2p_address()});
  ASSERT_TRUE(waiter.until("b serves its branch", [&] {
    auto count = b.rpc().get_block_count();
    if (count) branch_tip = *count;
    return count.has_value();
  }));
  ASSERT_GE(branch_tip, std::uint64_t(kPreminedBlocks) + 3);
  auto mined_in = b.rpc().get_tx_status(transfer);
  ASSERT_TRUE(mined_in) << mined_in.error().message();
  ASSERT_EQ(mined_in->height, std::uint64_t(kPreminedBlocks) + 1) << "X1 carries T";
  const std::string x_tip = block_at(b, branch_tip);
  ASSERT_TRUE(waiter.until("m switches to b's branch", [&] { return block_at(m, branch_tip) == x_tip; }))
      << "logs in " << run.logs();

  // M's next block, built after the switch, is accepted by B.
  ASSERT_TRUE(waiter.until("b accepts the next block m mines",
                           [&] {
                             auto count = b.rpc().get_block_count();
                             return count && *count == branch_tip + 1 &&
                                    block_at(b, branch_tip + 1) == block_at(m, branch_tip + 1);
                           }))
      << "logs in " << run.logs();
  const std::string m_log = m.log_text();
  EXPECT_EQ(m_log.find("duplicate murok nullifier/linking tag"), std::string::npos);
  EXPECT_EQ(m_log.find("[Mine] failed"), std::string::npos);
  auto settled = m.rpc().get_tx_status(transfer);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->location, "chain_muroknative");
  EXPECT_EQ(settled->height, std::uint64_t(kPreminedBlocks) + 1);

  EXPECT_EQ(b.stop(waiter), 0);
  EXPECT_EQ(m.stop(waiter), 0);
}

// Where `node` holds the transaction: its status, or none when the call fails.
std::optional<rpcclient::TxStatus> status_of(const NodeProcess& node, const muroknative::Hash32& txid) {
  auto status = node.rpc().get_tx_status(txid);
  if (!status) return std::nullopt;
  return *status;
}

// Syncs the run's wallet `name` through `node`, restores its words into a new folder, syncs that
// too, and returns both wallets' holdings.
std::pair<Holdings, Holdings> synced_and_restored(const RunDir& run, const NewWallet& wallet, std::string_view name,
                                                  const NodeProcess& node, std::string_view moment,
                                                  const muroknative::Hash32& txid) {
  const std::string restored = std::string(name) + "-restored-" + std::string(moment);
  restore_wallet(run, restored, wallet.words);
  for (const std::string& folder : {std::string(name), restored}) {
    const ProgramRun synced = run_logged(run, wallet_args(run, "ringwallet-sync", folder, node, {"-progress=false"}));
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  }
  return {holdings_of(run.path() / name, txid), holdings_of(run.path() / restored, txid)};
}

// A sends T from the payer to the payee on its copy of the pre-mined chain and mines it while a
// helper peer keeps its miner going; both wallets sync through A once T is in its block.
muroknative::Hash32 mine_transfer_on_a(const RunDir& run, StepWaiter& waiter, const std::string& payee,
                                       const std::string& miner) {
  muroknative::Hash32 txid{};
  NodeProcess a(run, "a", run.path() / "a", miner_options(miner, "1s"));
  EXPECT_TRUE(waiter.until("a serves the pre-mined chain", [&] { return serves(a, kPreminedBlocks); }))
      << "logs in " << run.logs();
  const ProgramRun synced = run_logged(run, wallet_args(run, "ringwallet-sync", "p", a, {"-progress=false"}));
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  const ProgramRun sent = run_logged(
      run, wallet_args(run, "ringwallet-send", "p", a, {"-to", payee, "-amount", std::to_string(kTransferAmount)}));
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  const auto parsed = rpcclient::parse_hex32(labelled(sent.out, "txid"));
  EXPECT_TRUE(parsed) << sent.out;
  if (parsed) txid = *parsed;
  NodeProcess helper(run, "h", run.path() / "h", {"-connect", a.p2p_address()});
  EXPECT_TRUE(waiter.until("a mines T",
                           [&] {
                             const auto status = status_of(a, txid);
                             return status && status->location == "chain_muroknative";
                           }))
      << "logs in " << run.logs();
  EXPECT_EQ(helper.stop(waiter), 0);
  for (const char* wallet : {"p", "r"}) {
    const ProgramRun resynced = run_logged(run, wallet_args(run, "ringwallet-sync", wallet, a, {"-progress=false"}));
    EXPECT_EQ(resynced.status, 0) << resynced.out << resynced.err;
  }
  EXPECT_EQ(holdings_of(run.path() / "p", txid).journal_state, "confirmed");
  EXPECT_EQ(a.stop(waiter), 0);
  return txid;
}

// A holds the transfer T in a block of its branch; B, from the same pre-mined chain, holds a longer
// branch without T. Joined, A switches to B's branch and takes T back into its pool, and pushes it
// to B: T reaches B's pool with no re-broadcast asked and no block mined by A. Synced through A
// while T waits in the pool, the payee's wallet equals a fresh restore from its words, and the
// payer's does but for T's input, which it holds frozen for T, still "pending" in its journal; once
// B (now mining) mines T, both equal fresh restores again.
TEST(BranchSwitch, ATransferASwitchTakesBackReachesThePeerWhoseBranchWonAndIsMinedThereOnce) {
  RunDir run;
  StepWaiter waiter;
  const NewWallet payer = init_wallet_with_words(run, "p"), payee = init_wallet_with_words(run, "r");
  const std::string miner = init_wallet(run, "c");
  ASSERT_FALSE(payer.address.empty() || payee.address.empty() || miner.empty());
  auto premined = premine({run.path() / "m", payer.address, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  for (const char* copy : {"a", "b", "h"}) {
    std::filesystem::copy(run.path() / "m", run.path() / copy, std::filesystem::copy_options::recursive);
  }

  const muroknative::Hash32 transfer = mine_transfer_on_a(run, waiter, payee.address, miner);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // B's branch, mined alone with no pool, one block longer than A's and without T.
  NodeProcess a_reader(run, "a-read", run.path() / "a", {});
  std::uint64_t a_tip = 0;
  ASSERT_TRUE(waiter.until("a serves its branch", [&] {
    auto count = a_reader.rpc().get_block_count();
    if (count) a_tip = *count;
    return count.has_value();
  }));
  const auto on_a = status_of(a_reader, transfer);
  ASSERT_TRUE(on_a && on_a->location == "chain_muroknative");
  EXPECT_EQ(a_reader.stop(waiter), 0);
  const std::uint64_t b_blocks = a_tip - kPreminedBlocks + 1;
  const ProgramRun mined_b = run_logged(run, {"mine", "-datadir", (run.path() / "b").string(), "-n",
                                              std::to_string(b_blocks), "-address", miner, "-db-sync", "normal"});
  ASSERT_EQ(mined_b.status, 0) << mined_b.out << mined_b.err;

  // B, not mining yet, serves its branch; A, which never mines, dials it.
  std::optional<NodeProcess> b;
  b.emplace(run, "b", run.path() / "b");
  std::string b_tip;
  ASSERT_TRUE(waiter.until("b serves its branch", [&] { return !(b_tip = block_at(*b, a_tip + 1)).empty(); }))
      << "logs in " << run.logs();
  NodeProcess a(run, "a2", run.path() / "a", {"-connect", b->p2p_address()});
  ASSERT_TRUE(waiter.until("a switches to b's branch", [&] { return block_at(a, a_tip + 1) == b_tip; }))
      << "logs in " << run.logs();

  // T is pooled on B after the switch, pushed by A.
  ASSERT_TRUE(waiter.until("t reaches b's pool",
                           [&] {
                             const auto status = status_of(*b, transfer);
                             return status && status->location == "mempool_v21";
                           }))
      << "logs in " << run.logs();
  EXPECT_NE(a.log_text().find("[MurokNative][Reorg] restored ring transactions relayed peer="), std::string::npos);

  // B stops, so nothing mines T while the wallets sync through A, which holds T in its pool.
  EXPECT_EQ(b->stop(waiter), 0);
  ASSERT_EQ(status_of(a, transfer).value_or(rpcclient::TxStatus{}).location, "mempool_v21");
  {
    const auto [received, restored] = synced_and_restored(run, payee, "r", a, "pooled", transfer);
    EXPECT_EQ(received.rows, restored.rows);
    EXPECT_TRUE(received.frozen.empty());
  }
  {
    const auto [sender, restored] = synced_and_restored(run, payer, "p", a, "pooled", transfer);
    EXPECT_EQ(sender.rows, restored.rows) << "T's input is unspent on the chain A holds";
    EXPECT_EQ(sender.journal_state, "pending");
    ASSERT_EQ(sender.frozen.size(), 1u) << "T's input is held for T";
  }

  // B again, mining now, dials A and takes T from A's pool offer.
  b.emplace(run, "b-mining", run.path() / "b", [&] {
    auto options = miner_options(miner, "5s");
    options.insert(options.end(), {"-connect", a.p2p_address()});
    return options;
  }());
  std::optional<rpcclient::TxStatus> on_b;
  ASSERT_TRUE(waiter.until("b mines t",
                           [&] {
                             on_b = status_of(*b, transfer);
                             return on_b && on_b->location == "chain_muroknative";
                           }))
      << "logs in " << run.logs();
  EXPECT_GT(on_b->height, std::uint64_t(a_tip + 1));
  ASSERT_TRUE(waiter.until("a holds t where b mined it",
                           [&] {
                             const auto on_a_again = status_of(a, transfer);
                             return on_a_again && on_a_again->location == "chain_muroknative" &&
                                    on_a_again->blockhash == on_b->blockhash;
                           }))
      << "logs in " << run.logs();
  EXPECT_EQ(a.log_text().find("[Mine] mined"), std::string::npos) << "a mined nothing";
  EXPECT_EQ(b->stop(waiter), 0);

  // Mined again: both wallets equal fresh restores, and the payer's journal has T confirmed.
  {
    const auto [received, restored] = synced_and_restored(run, payee, "r", a, "mined", transfer);
    EXPECT_EQ(received.rows, restored.rows);
  }
  {
    const auto [sender, restored] = synced_and_restored(run, payer, "p", a, "mined", transfer);
    EXPECT_EQ(sender.rows, restored.rows);
    EXPECT_TRUE(sender.frozen.empty());
    EXPECT_EQ(sender.journal_state, "confirmed");
  }
  EXPECT_EQ(a.stop(waiter), 0);
}

// A node whose newest blocks its peer holds off its canonical chain follows that peer back: B mines
// a two-block branch that A takes and then leaves for C's longer one. B, connected through it all,
// reaches A's tip at its next header poll; B's folder as it stood on its own branch, started again
// later, reaches it at once. Each locator B sends names its own branch first, which A holds but not
// on its chain: an answer from there would name headers B cannot connect.
TEST(BranchSwitch, ANodeWhoseBranchLostFollowsItsPeersBackConnectedAndAfterARestart) {
  RunDir run;
  StepWaiter waiter;
  const std::string miner = init_wallet(run, "c");
  ASSERT_FALSE(miner.empty());
  auto premined = premine({run.path() / "a", miner, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  std::filesystem::copy(run.path() / "a", run.path() / "b", std::filesystem::copy_options::recursive);
  const auto mine_offline = [&](const char* folder, int blocks) {
    const ProgramRun mined = run_logged(run, {"mine", "-datadir", (run.path() / folder).string(), "-n",
                                              std::to_string(blocks), "-address", miner, "-db-sync", "normal"});
    EXPECT_EQ(mined.status, 0) << mined.out << mined.err;
  };
  // A: one block of its own; C: A's chain and two more; B: a branch of two from the pre-mined tip.
  mine_offline("a", 1);
  std::filesystem::copy(run.path() / "a", run.path() / "c", std::filesystem::copy_options::recursive);
  mine_offline("c", 2);
  mine_offline("b", 2);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::uint64_t b_height = kPreminedBlocks + 2, won_height = kPreminedBlocks + 3;

  // B dials A, which takes B's longer branch and so holds it when it leaves it.
  NodeProcess a(run, "a", run.path() / "a");
  std::optional<NodeProcess> b;
  b.emplace(run, "b", run.path() / "b", std::vector<std::string>{"-connect", a.p2p_address()});
  std::string b_tip;
  ASSERT_TRUE(waiter.until("b serves its branch", [&] { return !(b_tip = block_at(*b, b_height)).empty(); }))
      << "logs in " << run.logs();
  ASSERT_TRUE(waiter.until("a switches to b's branch", [&] { return block_at(a, b_height) == b_tip; }))
      << "logs in " << run.logs();
  // B's folder on its own branch, kept for a start after A has left that branch.
  EXPECT_EQ(b->stop(waiter), 0);
  std::filesystem::copy(run.path() / "b", run.path() / "b-saved", std::filesystem::copy_options::recursive);
  b.emplace(run, "b-connected", run.path() / "b", std::vector<std::string>{"-connect", a.p2p_address()});
  ASSERT_TRUE(waiter.until("b connects to a again",
                           [&] { return b->log_text().find("handshake complete") != std::string::npos; }))
      << "logs in " << run.logs();

  // C dials A with a longer branch of A's own: A switches back, off B's branch.
  NodeProcess c(run, "c", run.path() / "c", {"-connect", a.p2p_address()});
  std::string won_tip;
  ASSERT_TRUE(waiter.until("c serves its chain", [&] { return !(won_tip = block_at(c, won_height)).empty(); }))
      << "logs in " << run.logs();
  ASSERT_TRUE(waiter.until("a switches back to c's chain", [&] { return block_at(a, won_height) == won_tip; }))
      << "logs in " << run.logs();

  EXPECT_TRUE(waiter.until("b, connected, follows a back", [&] { return block_at(*b, won_height) == won_tip; }))
      << "logs in " << run.logs();
  NodeProcess restarted(run, "b-restarted", run.path() / "b-saved", {"-connect", a.p2p_address()});
  EXPECT_TRUE(waiter.until("b, started again on its branch, follows a back",
                           [&] { return block_at(restarted, won_height) == won_tip; }))
      << "logs in " << run.logs();

  EXPECT_EQ(restarted.stop(waiter), 0);
  EXPECT_EQ(b->stop(waiter), 0);
  EXPECT_EQ(c.stop(waiter), 0);
  EXPECT_EQ(a.stop(waiter), 0);
}

// The transfers a node on a lighter branch put back when it rewinds to the fork of its seed's
// heavier branch, as real processes on 127.0.0.1: five nodes on one lighter branch, which holds four
// transfers and a fifth, U, follow a seed whose heavier branch holds the four alone. Each node
// sends the seed only what the seed's branch lacks, once it holds that branch: the seed refuses
// none of them for a key image its chain has spent, and U reaches its pool.
TEST(BranchSwitch, LighterNodesFollowingAHeavierSeedSendItOnlyWhatItsBranchLacks) {
  RunDir run;
  StepWaiter waiter;
  const std::string miner = init_wallet(run, "c");
  ASSERT_FALSE(miner.empty());
  const PaidBase base = paid_base(run, waiter, miner, kPreminedBlocks, 5, kTransferAmount);
  ASSERT_EQ(base.transfers.size(), 5u) << "logs in " << run.logs();
  const std::vector<std::string> both(base.transfers.begin(), base.transfers.begin() + 4);
  const auto raw_u = common::from_hex(base.transfers[4]);
  ASSERT_TRUE(raw_u);
  const muroknative::Hash32 u = muroknative::tx_id(muroknative::parse_murok_native_tx(*raw_u).value().tx);

  for (const char* branch : {"lighter", "heavier"}) {
    std::filesystem::copy(run.path() / "base", run.path() / branch, std::filesystem::copy_options::recursive);
  }
  const std::uint64_t lighter_height = mine_branch(run, waiter, "lighter", base.transfers, miner);
  std::uint64_t heavier_height = mine_branch(run, waiter, "heavier", both, miner);
  ASSERT_GT(lighter_height, 0u);
  ASSERT_GT(heavier_height, 0u);
  ASSERT_LE(heavier_height, lighter_height);
  const std::uint64_t more = lighter_height - heavier_height + 2;
  ASSERT_TRUE(mine_empty_blocks(run, "heavier", more, miner));
  heavier_height += more;

  NodeProcess seed(run, "heavier", run.path() / "heavier");
  std::string heavier_tip;
  ASSERT_TRUE(waiter.until("the seed serves its branch",
                           [&] { return !(heavier_tip = block_at(seed, heavier_height)).empty(); }))
      << "logs in " << run.logs();
  std::vector<std::unique_ptr<NodeProcess>> followers;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "lighter-" + std::to_string(i);
    std::filesystem::copy(run.path() / "lighter", run.path() / name, std::filesystem::copy_options::recursive);
    followers.push_back(std::make_unique<NodeProcess>(run, name, run.path() / name,
                                                      std::vector<std::string>{"-connect", seed.p2p_address()}));
  }
  for (const auto& follower : followers) {
    ASSERT_TRUE(waiter.until(follower->name() + " takes the heavier branch",
                             [&] { return block_at(*follower, heavier_height) == heavier_tip; }))
        << "logs in " << run.logs();
  }
  ASSERT_TRUE(waiter.until("u reaches the seed's pool",
                           [&] {
                             const auto status = seed.rpc().get_tx_status(u);
                             return status && status->location == "mempool_v21";
                           }))
      << "logs in " << run.logs();
  // The first line of `text` that holds `part`, from `part` on; empty when none does.
  const auto line_of = [](const std::string& text, std::string_view part) {
    const auto at = text.find(part);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string relayed = "[MurokNative][Reorg] restored ring transactions relayed peer=";
  for (const auto& follower : followers) {
    ASSERT_TRUE(waiter.until(follower->name() + " has sent what it put back",
                             [&] { return !line_of(follower->log_text(), relayed).empty(); }))
        << "logs in " << run.logs();
    const std::string text = follower->log_text();
    EXPECT_FALSE(line_of(text, "[Reorg] seed divergence: rewound").empty()) << follower->name() << " rewound";
    RecordProperty(follower->name() + "_rewound", line_of(text, "[Reorg] seed divergence: rewound"));
    RecordProperty(follower->name() + "_released", line_of(text, "restored ring transactions released"));
    RecordProperty(follower->name() + "_relayed", line_of(text, relayed));
  }

  const std::string seed_log = seed.log_text();
  std::size_t refused = 0;
  for (auto at = seed_log.find("stage=key_image_chain_conflict"); at != std::string::npos;
       at = seed_log.find("stage=key_image_chain_conflict", at + 1)) {
    ++refused;
  }
  RecordProperty("seed_key_image_chain_conflict_refusals", std::to_string(refused));
  EXPECT_EQ(refused, 0u) << "the seed was sent transfers its branch holds; logs in " << run.logs();

  for (const auto& follower : followers) EXPECT_EQ(follower->stop(waiter), 0);
  EXPECT_EQ(seed.stop(waiter), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
