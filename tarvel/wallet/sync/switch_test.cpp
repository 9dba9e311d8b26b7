// A wallet whose chain switches branches under it, against a node on loopback whose every answer
// (outputs, spent key images, "gettxstatus", "sendrawmuroknativetransaction") comes from one model
// of its chain and pool, and a wallet restored from the same words against the same node.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"
#include "tarvel/wallet/sync/sync.h"
#include "tarvel/wallet/sync/sync_test_support.h"

namespace tarvel::wallet {
namespace {

using testing::kOurs;
using testing::ListSource;

constexpr std::string_view kChainConflict = "key_image_chain_conflict: duplicate murok nullifier/linking tag";
constexpr std::string_view kCatchingUp = "native state catching up: the node has not applied every block";

// The wallet's outputs are told apart by their note: its id gives the key image a spend of it
// publishes and its amount, wherever the chain puts it.
Hash32 key_image_of_note(std::uint16_t note) { return {0x4C, std::uint8_t(note), std::uint8_t(note >> 8)}; }
std::uint64_t amount_of_note(std::uint16_t note) { return 1'000'000ull * (note + 1); }

// Owns the outputs whose commitment starts kOurs, note id in bytes 1-2.
struct NoteScan final : OutputScan {
  common::Result<std::vector<OwnedOutput>> scan(const OutputRecord& record, std::span<const std::uint32_t>,
                                                std::span<const muroknative::TxOutMurokNative>) override {
    if (record.output.commitment[0] != kOurs) return std::vector<OwnedOutput>{};
    const std::uint16_t note = std::uint16_t(record.output.commitment[1] | record.output.commitment[2] << 8);
    OwnedOutput owned;
    owned.gidx = record.gidx;
    owned.txid = record.txid;
    owned.vout = record.vout;
    owned.amount = amount_of_note(note);
    owned.commitment = record.output.commitment;
    const Hash32 key_image = key_image_of_note(note);
    owned.key_image.assign(key_image.begin(), key_image.end());
    return std::vector<OwnedOutput>{std::move(owned)};
  }
};

OutputScanFactory note_scan() {
  return [](common::ByteSpan, SQLiteStore&) -> std::unique_ptr<OutputScan> { return std::make_unique<NoteScan>(); };
}

// A transaction: its outputs (a note id for the wallet's, nullopt for another's) and the key image
// it spends (none for a payment from outside the model).
struct Tx {
  Hash32 txid{};
  std::vector<std::optional<std::uint16_t>> outputs;
  std::optional<Hash32> spends;
};

// A block after its mint; `branch` tells the mints of two branches apart.
struct Block {
  std::uint8_t branch = 0;
  std::vector<Tx> txs;
};

// A node: its chain (outputs and spent key images, as the wallet's source reads them), its pool and
// the refusals it recorded, answering on loopback as a node does after every step. A branch switch
// takes the transactions of the blocks that left back into the pool, but those the new chain holds
// and those whose key image it spends with another transaction (refused, with the record a
// submission gets). A node catching up has not applied the blocks the tests ask about: it knows
// none of their transactions and refuses every submission.
class ModelNode {
 public:
  ModelNode()
      : node_([this](const std::string& method, const std::string& param) {
          std::lock_guard lock(mutex_);
          return method == "gettxstatus" ? status_of(param) : submit(param);
        }) {}

  // The chain becomes `blocks` (heights 1 on); what the blocks that left held goes back to the pool.
  void set_chain(std::vector<Block> blocks) {
    std::lock_guard lock(mutex_);
    std::vector<Tx> left;
    for (std::size_t h = 0; h < blocks_.size(); ++h) {
      if (h < blocks.size() && blocks[h].branch == blocks_[h].branch) continue;
      left.insert(left.end(), blocks_[h].txs.begin(), blocks_[h].txs.end());
    }
    blocks_ = std::move(blocks);
    rebuild();
    for (const Tx& tx : left) {
      if (!on_chain_.contains(tx.txid)) admit(tx);
    }
    std::erase_if(pool_, [&](const auto& held) { return on_chain_.contains(held.first); });
  }
  void mine(Block block) {
    std::vector<Block> longer = blocks();
    longer.push_back(std::move(block));
    set_chain(std::move(longer));
  }
  std::vector<Block> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  // A transaction sent to the node.
  void pooled(const Tx& tx) {
    std::lock_guard lock(mutex_);
    known_[common::to_hex(tx.txid)] = tx;
    admit(tx);
  }
  // A transaction the node refuses for `reason` from now on, as a pool does when it takes back what
  // no longer passes a final stage.
  void refuses(const Hash32& txid, std::string reason) {
    std::lock_guard lock(mutex_);
    pool_.erase(txid);
    refused_[txid] = std::move(reason);
  }
  void set_catching_up(bool catching_up) {
    std::lock_guard lock(mutex_);
    catching_up_ = catching_up;
  }
  // The node's chain cut to its first `height` blocks, as a node that has not caught up sees it.
  ListSource source_at(std::size_t height) const {
    ModelNode::Chain chain = chain_of(std::vector<Block>(blocks_.begin(), blocks_.begin() + height));
    ListSource source;
    source.records = std::move(chain.records);
    source.spent = std::move(chain.spent);
    return source;
  }
  ListSource& source() { return source_; }
  const rpcclient::Client* client() const { return &node_.client(); }
  std::string location_of(const Hash32& txid) {
    std::lock_guard lock(mutex_);
    return status_of(common::to_hex(txid));
  }

 private:
  struct Chain {
    std::vector<OutputRecord> records;
    std::map<Hash32, KeyImageSpend> spent;
    std::map<Hash32, std::uint64_t> heights;
  };

  static Chain chain_of(const std::vector<Block>& blocks) {
    Chain chain;
    const auto add = [&](const Hash32& txid, std::uint32_t vout, std::optional<std::uint16_t> note, std::uint64_t h) {
      OutputRecord r;
      r.gidx = chain.records.size();
      r.height = h;
      r.txid = txid;
      r.vout = vout;
      r.output.commitment = {0x01, std::uint8_t(r.gidx), std::uint8_t(r.gidx >> 8)};
      if (note) r.output.commitment = {kOurs, std::uint8_t(*note), std::uint8_t(*note >> 8)};
      chain.records.push_back(r);
    };
    for (std::uint64_t h = 1; h <= blocks.size(); ++h) {
      const Block& block = blocks[h - 1];
      add({0xC0, std::uint8_t(h), std::uint8_t(h >> 8), block.branch}, 0, std::nullopt, h);
      for (const Tx& tx : block.txs) {
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) add(tx.txid, vout, tx.outputs[vout], h);
        if (tx.spends) chain.spent[*tx.spends] = {h, tx.txid};
        chain.heights[tx.txid] = h;
      }
    }
    return chain;
  }

  // REQUIRES: mutex_ held.
  void rebuild() {
    Chain chain = chain_of(blocks_);
    source_.records = std::move(chain.records);
    source_.spent = std::move(chain.spent);
    on_chain_ = std::move(chain.heights);
    for (const Block& block : blocks_) {
      for (const Tx& tx : block.txs) known_[common::to_hex(tx.txid)] = tx;
    }
  }
  // Admits `tx` to the pool unless the chain spends its key image with another transaction.
  // REQUIRES: mutex_ held.
  void admit(const Tx& tx) {
    if (refused_.contains(tx.txid)) return;
    if (tx.spends) {
      if (auto spend = source_.spent.find(*tx.spends); spend != source_.spent.end() && spend->second.txid != tx.txid) {
        refused_[tx.txid] = std::string(kChainConflict);
        return;
      }
    }
    pool_[tx.txid] = tx;
  }
  std::string status_of(const std::string& txid_hex) {
    Hash32 txid{};
    if (!common::from_hex_into(txid_hex, txid)) return R"("result":{"location":"not_found"})";
    if (auto h = on_chain_.find(txid); !catching_up_ && h != on_chain_.end()) {
      return fmt::format(R"("result":{{"location":"chain_muroknative","height":{}}})", h->second);
    }
    if (catching_up_) return R"("result":{"location":"not_found"})";
    if (pool_.contains(txid)) return R"("result":{"location":"mempool_v21"})";
    if (auto refusal = refused_.find(txid); refusal != refused_.end()) {
      return fmt::format(R"("result":{{"location":"rejected","reason":"{}"}})", refusal->second);
    }
    return R"("result":{"location":"not_found"})";
  }
  // The raw transaction of a test is "0300" and its txid.
  std::string submit(const std::string& raw) {
    const auto refusal = [](std::string_view reason) {
      return fmt::format(R"("error":{{"code":-26,"message":"{}"}})", reason);
    };
    if (catching_up_) return refusal(kCatchingUp);
    const auto known = known_.find(raw.substr(4));
    if (known == known_.end()) return refusal("precheck: unknown transaction");
    admit(known->second);
    if (auto refused = refused_.find(known->second.txid); refused != refused_.end()) return refusal(refused->second);
    return R"("result":{"accepted":true,"state":"pending"})";
  }

  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
  ListSource source_;
  std::map<Hash32, std::uint64_t> on_chain_;
  std::map<Hash32, Tx> pool_;
  std::map<Hash32, std::string> refused_;
  std::map<std::string, Tx> known_;
  bool catching_up_ = false;
  rpcclient::testing::AnsweringNode node_;  // last: it answers from the members above
};

// What a wallet holds of one output, as a fresh restore would also hold it.
struct Held {
  std::uint64_t gidx = 0;
  common::Bytes key_image;
  bool is_spent = false;
  std::uint64_t spent_at_height = 0;
  Hash32 spent_by_txid{};
  bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* out) {
  *out << "{gidx " << h.gidx << " note " << (h.key_image.size() > 1 ? int(h.key_image[1]) : -1)
       << (h.is_spent ? " spent at " : " unspent ") << h.spent_at_height << " by " << int(h.spent_by_txid[0]) << "}";
}

struct WalletView {
  std::vector<Held> rows;
  std::vector<std::uint64_t> frozen;  // gidx ascending
  std::uint64_t balance = 0;          // spendable: unspent and not frozen
};

WalletView view_of(const std::filesystem::path& dir) {
  OpenedWallet opened = std::move(*open_ring_sqlite(dir));
  WalletView view;
  const std::vector<OwnedOutput> rows = opened.store->list_recent_outputs(0).value();
  for (const OwnedOutput& row : rows) {
    view.rows.push_back({row.gidx, row.key_image, row.is_spent, row.spent_at_height, row.spent_by_txid});
    if (row.is_frozen && !row.is_spent) view.frozen.push_back(row.gidx);
    if (!row.is_frozen && !row.is_spent) view.balance += row.amount;
  }
  std::ranges::sort(view.rows, {}, &Held::gidx);
  std::ranges::sort(view.frozen);
  return view;
}

// The fixture's wallet, made in `dir`.
void create_wallet(const std::filesystem::path& dir) { testing::create_wallet(dir, 7); }

// Empty blocks of one branch.
std::vector<Block> empty_blocks(std::size_t count, std::uint8_t branch) {
  return std::vector<Block>(count, {branch, {}});
}

// A payment of the wallet's note 1 mined in a ninth block that leaves the chain, and again a gidx
// later on the branch that wins.
struct MovedPayment {
  std::vector<Block> base = empty_blocks(8, 0);
  Tx r{.txid = {0xB1}, .outputs = {1}, .spends = {}};

  std::vector<Block> moved() const {
    std::vector<Block> switched = base;
    switched.push_back({2, {}});
    switched.push_back({2, {r}});
    return switched;
  }
};

// Two branches from a fork at 20 with the wallet paid its notes 1 and 2 below it (at 5 and 15):
// the deep branch of 300 blocks pays it four more notes and mines its sends of an older row (note
// 2, at 60) and of a row the branch paid (note 10, at 150); the network's branch pays it three
// other notes.
struct DeepAndNetworkBranches {
  static constexpr std::uint64_t kFork = 20;
  static constexpr std::uint64_t kDeepTip = 320;
  const std::map<std::uint64_t, std::uint16_t> paid_on_deep = {{40, 10}, {100, 11}, {200, 12}, {300, 13}};
  const std::map<std::uint64_t, std::uint16_t> paid_on_network = {{30, 20}, {90, 21}, {250, 22}};
  const Tx older{.txid = {0xD2}, .outputs = {std::nullopt}, .spends = key_image_of_note(2)};
  const Tx deep{.txid = {0xD3}, .outputs = {std::nullopt}, .spends = key_image_of_note(10)};

  static Tx paid(std::uint16_t note) { return Tx{.txid = {0xA0, std::uint8_t(note)}, .outputs = {note}, .spends = {}}; }
  // The blocks up to the fork.
  static std::vector<Block> below_the_fork() {
    std::vector<Block> chain = empty_blocks(kFork, 0);
    chain[4].txs.push_back(paid(1));
    chain[14].txs.push_back(paid(2));
    return chain;
  }
  // The network's branch up to `tip`.
  std::vector<Block> network(std::uint64_t tip) const {
    std::vector<Block> chain = below_the_fork();
    for (std::uint64_t h = kFork + 1; h <= tip; ++h) {
      Block& block = chain.emplace_back(Block{2, {}});
      if (paid_on_network.contains(h)) block.txs.push_back(paid(paid_on_network.at(h)));
    }
    return chain;
  }
};

class WalletAfterSwitch : public ::testing::Test {
 protected:
  WalletAfterSwitch() { start_afresh(); }

  // A new wallet and a new node.
  void start_afresh() {
    node_ = std::make_unique<ModelNode>();
    dir_ = std::make_unique<common::testing::TempDir>();
    create_wallet(dir_->path());
  }

  // One pass as the wallet's sync command makes it: the sync, the journal's refresh, the re-send
  // of transfers the node lost.
  void pass() { pass_over(node_->source()); }
  void pass_over(ListSource& source) {
    ASSERT_NO_FATAL_FAILURE(sync_over(source));
    ASSERT_TRUE(refresh_ring_wallet_tx_statuses(node_->client(), dir_->path(), 50));
    ASSERT_TRUE(rebroadcast_lost_transfers(node_->client(), dir_->path(), 50));
  }
  // The sync alone, without the journal's refresh that a pass makes after it.
  void sync_over(ListSource& source) {
    const SyncOutcome synced = sync_ring_wallet_from_source(&source, dir_->path(), {}, note_scan());
    ASSERT_TRUE(synced.status) << synced.status.error().message();
  }
  // A wallet restored from the same words, synced against the same node.
  WalletView restore() {
    common::testing::TempDir restored;
    create_wallet(restored.path());
    ListSource same = node_->source();
    EXPECT_TRUE(sync_ring_wallet_from_source(&same, restored.path(), {}, note_scan()).status);
    return view_of(restored.path());
  }
  // The wallet sends `tx`, spending its output of `note`: journaled "pending", the input frozen
  // and tracked, the node's pool holding it.
  void send(const Tx& tx, std::uint16_t note) {
    OpenedWallet opened = std::move(*open_ring_sqlite(dir_->path()));
    const std::vector<OwnedOutput> rows = opened.store->list_recent_outputs(0).value();
    const Hash32 key_image = key_image_of_note(note);
    const auto input =
        std::ranges::find(rows, common::Bytes(key_image.begin(), key_image.end()), &OwnedOutput::key_image);
    ASSERT_NE(input, rows.end());
    ASSERT_TRUE(opened.store->mark_frozen(input->gidx));
    ASSERT_TRUE(opened.store->record_sent_inputs(tx.txid, {*input}));
    SentTransaction entry;
    entry.txid = tx.txid;
    entry.state = kSentStatePending;
    entry.raw_tx_hex = "0300" + common::to_hex(tx.txid);
    ASSERT_TRUE(opened.store->put_sent_transaction(entry));
    node_->pooled(tx);
  }
  std::string state_of(const Hash32& txid) {
    auto entry = find_sent_murok_native(dir_->path(), txid);
    EXPECT_TRUE(entry && *entry);
    return entry && *entry ? (*entry)->state : "";
  }
  // The wallet equals its fresh restore but for the inputs it holds for its transfers in the pool,
  // `held` (gidx ascending), frozen and not counted.
  void expect_restore_less(const std::vector<std::uint64_t>& held) {
    const WalletView wallet = view_of(dir_->path()), restored = restore();
    EXPECT_EQ(wallet.rows, restored.rows);
    EXPECT_EQ(wallet.frozen, held);
    std::uint64_t held_amount = 0;
    for (const Held& row : wallet.rows) {
      if (std::ranges::find(held, row.gidx) != held.end() && row.key_image.size() > 2) {
        held_amount += amount_of_note(std::uint16_t(row.key_image[1] | row.key_image[2] << 8));
      }
    }
    EXPECT_EQ(wallet.balance + held_amount, restored.balance);
  }
  // The wallet is paid its note 1 by `payment.r` in a ninth block, syncs, and sends `t`, spending it.
  void paid_then_sending(const MovedPayment& payment, const Tx& t) {
    node_->set_chain(payment.base);
    node_->mine({1, {payment.r}});
    pass();
    send(t, 1);
  }
  // The wallet's file refuses, from now on (or no longer), to freeze an output, as a full disk
  // refuses a write.
  void refuse_freezing(bool refuse) {
    SQLite::Database raw((dir_->path() / kWalletDatabaseName).string(), SQLite::OPEN_READWRITE);
    raw.exec(refuse ? "CREATE TRIGGER refuse_freezing BEFORE UPDATE OF is_frozen ON outputs "
                      "WHEN NEW.is_frozen = 1 AND OLD.is_frozen = 0 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"
                    : "DROP TRIGGER refuse_freezing");
  }
  // The sync alone, which must fail with the refused freeze.
  void sync_refused(ListSource& source) {
    const SyncOutcome synced = sync_ring_wallet_from_source(&source, dir_->path(), {}, note_scan());
    ASSERT_FALSE(synced.status);
    EXPECT_NE(synced.status.error().message().find("disk I/O error"), std::string::npos)
        << synced.status.error().message();
  }
  // The wallet synced along the deep branch of `branches` to its tip, sending as it goes, both sends
  // mined there and "confirmed"; `below_the_fork` is the row it holds below the fork.
  void sync_on_deep_branch(const DeepAndNetworkBranches& branches, Held& below_the_fork) {
    std::vector<Block> chain = branches.below_the_fork();
    node_->set_chain(chain);
    ASSERT_NO_FATAL_FAILURE(pass());
    below_the_fork = view_of(dir_->path()).rows.front();
    ASSERT_NO_FATAL_FAILURE(send(branches.older, 2));
    for (std::uint64_t h = branches.kFork + 1; h <= branches.kDeepTip; ++h) {
      Block& block = chain.emplace_back(Block{1, {}});
      if (branches.paid_on_deep.contains(h)) block.txs.push_back(branches.paid(branches.paid_on_deep.at(h)));
      if (h == 60) block.txs.push_back(branches.older);
      if (h == 150) block.txs.push_back(branches.deep);
      if (h == 120) {
        node_->set_chain(chain);
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_NO_FATAL_FAILURE(send(branches.deep, 10));
      }
    }
    node_->set_chain(chain);
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_EQ(view_of(dir_->path()).rows.size(), 6u);
    ASSERT_EQ(state_of(branches.older.txid), "confirmed");
    ASSERT_EQ(state_of(branches.deep.txid), "confirmed");
  }
  std::optional<SentTransaction> entry_of(const Hash32& txid) {
    auto entry = find_sent_murok_native(dir_->path(), txid);
    EXPECT_TRUE(entry && *entry);
    return entry ? *entry : std::nullopt;
  }
  std::uint64_t gidx_of_note(std::uint16_t note) {
    const Hash32 key_image = key_image_of_note(note);
    const std::vector<Held> rows = view_of(dir_->path()).rows;
    const auto found = std::ranges::find(rows, common::Bytes(key_image.begin(), key_image.end()), &Held::key_image);
    EXPECT_NE(found, rows.end()) << "note " << note;
    return found == rows.end() ? ~0ull : found->gidx;
  }

  std::unique_ptr<common::testing::TempDir> dir_;
  std::unique_ptr<ModelNode> node_;
};

// The wallet's layouts of a switch: the block that leaves the chain carries the wallet's receive R
// (a payment to it), its spend T (of its older output, change to another), or both; the spend was
// recorded by the sync or, the wallet having only refreshed its journal since the block, by the
// journal alone; the winning branch holds fewer, as many or more outputs than the wallet scanned.
// After the switch R and T wait in the pool; the wallet syncs, then again once both are mined on the
// winning branch. After every sync the wallet equals a fresh restore from its words against the same
// node, but for T's input, held frozen while T waits in the pool.
TEST_F(WalletAfterSwitch, EveryLayoutEqualsAFreshRestoreAfterTheSwitchAndAfterTheTransferIsMinedAgain) {
  enum class Carries { receive, spend, both };
  enum class Recorded { by_sync, by_journal };
  enum class Winning { fewer, as_many, more };
  for (Carries carries : {Carries::receive, Carries::spend, Carries::both}) {
    for (Recorded recorded : {Recorded::by_sync, Recorded::by_journal}) {
      for (Winning winning : {Winning::fewer, Winning::as_many, Winning::more}) {
        SCOPED_TRACE(::testing::Message()
                     << "carries " << int(carries) << " recorded " << int(recorded) << " winning " << int(winning));
        start_afresh();
        const bool receive = carries != Carries::spend, spend = carries != Carries::receive;

        std::vector<Block> base = empty_blocks(8, 0);
        base[2].txs.push_back({.txid = {0xA1}, .outputs = {1}, .spends = {}});                // the output T spends
        base[5].txs.push_back({.txid = {0xA2}, .outputs = {std::nullopt, 2}, .spends = {}});  // untouched
        node_->set_chain(base);
        pass();
        const Tx r{.txid = {0xB1}, .outputs = {3}, .spends = {}};
        const Tx t{.txid = {0xB2}, .outputs = {std::nullopt, std::nullopt}, .spends = key_image_of_note(1)};
        if (receive) node_->pooled(r);
        if (spend) send(t, 1);

        Block lost{1, {}};
        if (receive) lost.txs.push_back(r);
        if (spend) lost.txs.push_back(t);
        node_->mine(lost);
        if (recorded == Recorded::by_sync) {
          pass();
        } else {
          ASSERT_TRUE(refresh_ring_wallet_tx_statuses(node_->client(), dir_->path(), 50));
        }
        if (spend) {
          EXPECT_EQ(state_of(t.txid), "confirmed");
        }
        const std::size_t lost_outputs = 1 + (receive ? 1 : 0) + (spend ? 2 : 0);
        const std::size_t winning_blocks = winning == Winning::fewer     ? (lost_outputs + 1) / 2
                                           : winning == Winning::as_many ? lost_outputs
                                                                         : lost_outputs + 2;
        std::vector<Block> switched = base;
        for (const Block& block : empty_blocks(winning_blocks, 2)) switched.push_back(block);
        node_->set_chain(switched);

        pass();
        if (spend) {
          EXPECT_EQ(state_of(t.txid), "pending");
          EXPECT_EQ(node_->location_of(t.txid), R"("result":{"location":"mempool_v21"})");
        }
        expect_restore_less(spend ? std::vector<std::uint64_t>{gidx_of_note(1)} : std::vector<std::uint64_t>{});

        Block again{3, {}};
        if (receive) again.txs.push_back(r);
        if (spend) again.txs.push_back(t);
        node_->mine(again);
        pass();
        if (spend) {
          EXPECT_EQ(state_of(t.txid), "confirmed");
        }
        expect_restore_less({});
        EXPECT_EQ(view_of(dir_->path()).rows.size(), receive ? 3u : 2u);  // notes 1, 2 (and 3), once each
      }
    }
  }
}

// The journal after a switch, one transfer per outcome, all five mined in the block that leaves
// the chain: T1 goes back to the pool, T2 is mined again, T3's key image is spent by another
// transaction X, the node refuses T4 for good (its input unspent), and T5 spends the output F of a
// receive the lost branch held one block earlier, which the winning branch mines again one gidx
// later, its old gidx now holding another of the wallet's outputs, G. Each entry ends as the node
// answers, and the wallet equals a fresh restore but for T1's input, held while T1 is pooled.
TEST_F(WalletAfterSwitch, TheJournalEndsEachTransferAsTheNodeAnswersAndMatchesAFreshRestore) {
  std::vector<Block> base = empty_blocks(8, 0);
  for (std::uint16_t note : {1, 4, 5, 6})
    base[note].txs.push_back({.txid = {0xA0, std::uint8_t(note)}, .outputs = {note}, .spends = {}});
  node_->set_chain(base);
  pass();
  const Tx q{.txid = {0xB9}, .outputs = {7}, .spends = {}};
  node_->mine({1, {q}});
  pass();
  const auto transfer = [](std::uint8_t id, std::uint16_t note) {
    return Tx{.txid = {0xD0, id}, .outputs = {std::nullopt}, .spends = key_image_of_note(note)};
  };
  const Tx t1 = transfer(1, 1), t2 = transfer(2, 4), t3 = transfer(3, 5), t4 = transfer(4, 6), t5 = transfer(5, 7);
  const Tx x{.txid = {0xE3}, .outputs = {std::nullopt}, .spends = key_image_of_note(5)};
  send(t1, 1);
  send(t2, 4);
  send(t3, 5);
  send(t4, 6);
  send(t5, 7);
  node_->mine({1, {t1, t2, t3, t4, t5}});
  pass();
  for (const Tx* t : {&t1, &t2, &t3, &t4, &t5}) EXPECT_EQ(state_of(t->txid), "confirmed");
  const std::uint64_t f_gidx = gidx_of_note(7);

  std::vector<Block> switched = base;
  switched.push_back({2, {{.txid = {0xB8}, .outputs = {8}, .spends = {}}, q}});
  switched.push_back({2, {t2, x}});
  node_->set_chain(switched);
  node_->refuses(t4.txid, "policy_feerate: insufficient effective feerate");
  pass();

  struct Row {
    std::string_view outcome;
    const Tx& t;
    std::uint16_t input;
    std::string_view state;
    std::string_view location;  // the node's answer
    bool spent;
    Hash32 spender{};
    bool frozen;
  };
  const Row rows[] = {
      {"back in the pool", t1, 1, "pending", "mempool_v21", false, {}, true},
      {"mined again", t2, 4, "confirmed", "chain_muroknative", true, t2.txid, false},
      {"key image spent by another", t3, 5, "rejected", "rejected", true, x.txid, false},
      {"refused for good", t4, 6, "rejected", "rejected", false, {}, false},
      {"input moved, back in the pool", t5, 7, "pending", "mempool_v21", false, {}, true},
  };
  const auto check = [&](const Row& row) {
    SCOPED_TRACE(row.outcome);
    EXPECT_EQ(state_of(row.t.txid), row.state);
    EXPECT_NE(node_->location_of(row.t.txid).find(row.location), std::string::npos) << node_->location_of(row.t.txid);
    const WalletView view = view_of(dir_->path());
    const std::uint64_t gidx = gidx_of_note(row.input);
    const auto held = std::ranges::find(view.rows, gidx, &Held::gidx);
    ASSERT_NE(held, view.rows.end());
    EXPECT_EQ(held->is_spent, row.spent);
    EXPECT_EQ(held->spent_by_txid, row.spender);
    EXPECT_EQ(held->spent_at_height, row.spent ? 10u : 0u);
    EXPECT_EQ(std::ranges::find(view.frozen, gidx) != view.frozen.end(), row.frozen);
  };
  for (const Row& row : rows) check(row);
  // F stands one gidx later; its old gidx holds G, which no journal entry spends or holds.
  EXPECT_EQ(gidx_of_note(7), f_gidx + 1);
  EXPECT_EQ(gidx_of_note(8), f_gidx);
  expect_restore_less({gidx_of_note(1), gidx_of_note(7)});

  node_->mine({3, {t5}});
  pass();
  EXPECT_EQ(state_of(t5.txid), "confirmed");
  const WalletView view = view_of(dir_->path());
  const auto f = std::ranges::find(view.rows, f_gidx + 1, &Held::gidx);
  ASSERT_NE(f, view.rows.end());
  EXPECT_EQ(f->spent_by_txid, t5.txid);
  EXPECT_EQ(f->spent_at_height, 11u);
  expect_restore_less({gidx_of_note(1)});
}

// A transfer the node refused for good holds nothing: its journal entry is "rejected" and its input
// free. When the block that paid the wallet that input leaves the chain and the payment is mined
// again a gidx later, the sync finds the output again and leaves it free: frozen, it would stand
// as a claim of the running process, which sends nothing with it.
TEST_F(WalletAfterSwitch, AnOutputOfARejectedSendFoundAgainAfterASwitchIsNotFrozen) {
  const MovedPayment payment;
  const Tx t{.txid = {0xD1}, .outputs = {std::nullopt}, .spends = key_image_of_note(1)};
  paid_then_sending(payment, t);
  node_->refuses(t.txid, "policy_feerate: insufficient effective feerate");
  pass();
  ASSERT_EQ(state_of(t.txid), "rejected");
  ASSERT_EQ(view_of(dir_->path()).frozen, std::vector<std::uint64_t>{});
  const std::uint64_t paid_at = gidx_of_note(1);

  node_->set_chain(payment.moved());
  ASSERT_NO_FATAL_FAILURE(sync_over(node_->source()));
  EXPECT_EQ(gidx_of_note(1), paid_at + 1);
  EXPECT_EQ(state_of(t.txid), "rejected");
  expect_restore_less({});
}

// A node more than the window short of the wallet's chain (a node still catching up) and then caught
// up: while it is short, the wallet shows that node's view of its last 144 blocks, but loses no
// journal entry, tracked input or older row, and the input of its open send is never spendable;
// once the node has caught up and the journal is refreshed, every row, mark and journal state is as
// before.
TEST_F(WalletAfterSwitch, ASourceMoreThanTheWindowShortThenCaughtUpRestoresEverything) {
  std::vector<Block> chain = empty_blocks(240, 0);
  for (std::uint16_t note : {1, 2, 3}) {
    const std::size_t at = note == 1 ? 10 : note == 2 ? 200 : 220;
    chain[at - 1].txs.push_back({.txid = {0xA0, std::uint8_t(note)}, .outputs = {note}, .spends = {}});
  }
  node_->set_chain(chain);
  pass();
  const Tx c{.txid = {0xC1}, .outputs = {std::nullopt}, .spends = key_image_of_note(2)};
  const Tx p{.txid = {0xC2}, .outputs = {std::nullopt}, .spends = key_image_of_note(3)};
  send(c, 2);
  for (std::size_t h = 241; h <= 300; ++h) {
    Block block{0, {}};
    if (h == 250) block.txs.push_back(c);
    if (h == 280) block.txs.push_back({.txid = {0xA0, 4}, .outputs = {4}, .spends = {}});
    node_->mine(block);
  }
  send(p, 3);
  pass();
  const auto journal = [&] { return std::vector<std::string>{state_of(c.txid), state_of(p.txid)}; };
  ASSERT_EQ(journal(), (std::vector<std::string>{"confirmed", "pending"}));
  const WalletView before = view_of(dir_->path());
  const std::uint64_t p_input = gidx_of_note(3);
  ASSERT_EQ(before.frozen, std::vector<std::uint64_t>{p_input});

  ListSource short_source = node_->source_at(140);
  node_->set_catching_up(true);
  for (int pass_number = 0; pass_number < 2; ++pass_number) {
    SCOPED_TRACE(pass_number);
    pass_over(short_source);
    const WalletView shown = view_of(dir_->path());
    EXPECT_EQ(journal(), (std::vector<std::string>{"pending", "pending"}));
    for (const Hash32& txid : {c.txid, p.txid}) {
      EXPECT_EQ(list_ring_wallet_sent_inputs_for_tx(dir_->path(), txid).value().size(), 1u);
    }
    EXPECT_NE(std::ranges::find(shown.rows, gidx_of_note(1), &Held::gidx), shown.rows.end());  // the older row
    EXPECT_EQ(std::ranges::find(shown.rows, p_input, &Held::gidx), shown.rows.end());          // beyond the node's view
    OpenedWallet opened = std::move(*open_ring_sqlite(dir_->path()));
    const std::vector<OwnedOutput> spendable = opened.store->list_spendable().value();
    const Hash32 p_key_image = key_image_of_note(3);
    for (const OwnedOutput& output : spendable) {
      EXPECT_NE(output.key_image, common::Bytes(p_key_image.begin(), p_key_image.end()));
    }
  }

  node_->set_catching_up(false);
  pass();
  const WalletView after = view_of(dir_->path());
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(after.frozen, before.frozen);
  EXPECT_EQ(after.balance, before.balance);
  EXPECT_EQ(journal(), (std::vector<std::string>{"confirmed", "pending"}));
}

// A wallet that scanned a branch 300 blocks deep syncs once, plainly, against the network's branch
// from the same fork: from a node that switched to its longer branch, or from one catching up on it
// (the way back of a node that kept its own branch), which does not yet count some of the wallet's
// rows. None of the deep branch's rows stays, below the window as in it; the spend of an older row
// recorded on it is taken back; both sends mined there are open again; the network branch's
// payments below the old window are found; the row below the fork stays as it was; and the wallet
// equals a fresh restore but for the input its reopened send holds in the pool. A sync that stops
// after the rows are dropped, its take-back refused, leaves the next one to take the spends back
// from as deep.
TEST_F(WalletAfterSwitch, TheTakeBackFollowsTheChainDownBelowTheWindow) {
  struct Row {
    const char* name;
    std::uint64_t network_tip;    // the network branch's height at the sync; the fork is at 20
    bool take_back_refused_once;  // the first sync's take-back refused by the file (its freeze)
  };
  const Row rows[] = {{"a longer branch", 330, false},
                      {"a node catching up on it", 100, false},
                      {"a longer branch, the first take-back refused", 330, true}};
  const DeepAndNetworkBranches branches;
  const Tx &older = branches.older, &deep = branches.deep;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_afresh();
    Held below_the_fork;
    ASSERT_NO_FATAL_FAILURE(sync_on_deep_branch(branches, below_the_fork));
    ASSERT_TRUE(open_ring_sqlite(dir_->path())->store->set_settled_spends_height(branches.kDeepTip));

    node_->set_chain(branches.network(row.network_tip));
    if (row.take_back_refused_once) {
      refuse_freezing(true);
      ASSERT_NO_FATAL_FAILURE(sync_refused(node_->source()));
      refuse_freezing(false);
      EXPECT_EQ(state_of(older.txid), "confirmed") << "the take-back is written whole or not at all";
    }
    ASSERT_NO_FATAL_FAILURE(sync_over(node_->source()));

    const WalletView view = view_of(dir_->path());
    for (const Held& held : view.rows) {
      EXPECT_TRUE(held.key_image[1] < 10 || held.key_image[1] >= 20)
          << "a row of the deep branch stays: " << ::testing::PrintToString(held);
    }
    EXPECT_EQ(view.rows.front(), below_the_fork);
    for (const auto& [h, note] : branches.paid_on_network) {
      if (h <= row.network_tip) {
        EXPECT_NE(gidx_of_note(note), ~0ull) << "paid at " << h;
      }
    }
    for (const Tx* t : {&older, &deep}) {
      const std::optional<SentTransaction> entry = entry_of(t->txid);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->state, "pending");
      EXPECT_EQ(entry->last_error, kSpendLeftChainError);
    }
    expect_restore_less({gidx_of_note(2)});
    EXPECT_EQ(open_ring_sqlite(dir_->path())->store->settled_spends_height().value(), 15u)
        << "spends are settled again from the row below the fork";
  }
}

// The switch below the window of TheTakeBackFollowsTheChainDownBelowTheWindow, with the journal's
// spends settled only to height 3, below the row at 15 that stops the walk: the walk lowers that
// height, never raises it. Raised to 15, the next look for mined sends would skip those mined
// between, and a payout mined there would keep its "failed".
TEST_F(WalletAfterSwitch, SettledSpendsNeverRaisedByAWalkBelowTheWindow) {
  const DeepAndNetworkBranches branches;
  Held below_the_fork;
  ASSERT_NO_FATAL_FAILURE(sync_on_deep_branch(branches, below_the_fork));
  ASSERT_TRUE(open_ring_sqlite(dir_->path())->store->set_settled_spends_height(3));

  node_->set_chain(branches.network(330));
  ASSERT_NO_FATAL_FAILURE(sync_over(node_->source()));
  const std::optional<SentTransaction> older = entry_of(branches.older.txid);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->last_error, kSpendLeftChainError) << "the walk below the window took back the spend at 60";
  EXPECT_EQ(open_ring_sqlite(dir_->path())->store->settled_spends_height().value(), 3u);
}

// The take-back of a spend whose block left the chain, with the freezing again of the output its
// open send holds refused by the file: the sync fails with that error and nothing of the take-back
// is written, the output still spent and its entry "confirmed"; no other process saw it free. Once
// the file takes writes again, the next sync takes the spend back and holds the output.
TEST_F(WalletAfterSwitch, OneWriteTakeBackWritesNothingWhenItsFreezeIsRefused) {
  std::vector<Block> base = empty_blocks(8, 0);
  base[2].txs.push_back({.txid = {0xA1}, .outputs = {1}, .spends = {}});
  node_->set_chain(base);
  pass();
  const Tx t{.txid = {0xD1}, .outputs = {std::nullopt}, .spends = key_image_of_note(1)};
  send(t, 1);
  node_->mine({1, {t}});
  pass();
  ASSERT_EQ(state_of(t.txid), "confirmed");
  const std::uint64_t input = gidx_of_note(1);

  std::vector<Block> switched = base;
  for (const Block& block : empty_blocks(2, 2)) switched.push_back(block);
  node_->set_chain(switched);
  refuse_freezing(true);
  ASSERT_NO_FATAL_FAILURE(sync_refused(node_->source()));
  WalletView view = view_of(dir_->path());
  const auto row = std::ranges::find(view.rows, input, &Held::gidx);
  ASSERT_NE(row, view.rows.end());
  EXPECT_TRUE(row->is_spent);
  EXPECT_EQ(row->spent_by_txid, t.txid);
  EXPECT_EQ(state_of(t.txid), "confirmed");

  refuse_freezing(false);
  ASSERT_NO_FATAL_FAILURE(sync_over(node_->source()));
  EXPECT_EQ(state_of(t.txid), "pending");
  expect_restore_less({input});
}

// An output found again after a switch moved it, which the wallet's open send holds, with its
// freezing refused by the file: the sync fails with that error and stores nothing of its batch, so
// no other process saw the output free. Once the file takes writes again, the next sync stores it
// frozen.
TEST_F(WalletAfterSwitch, OneWriteTakeBackStoresNoFindWhenItsFreezeIsRefused) {
  const MovedPayment payment;
  const Tx t{.txid = {0xD1}, .outputs = {std::nullopt}, .spends = key_image_of_note(1)};
  paid_then_sending(payment, t);
  const std::uint64_t paid_at = gidx_of_note(1);

  node_->set_chain(payment.moved());
  refuse_freezing(true);
  ASSERT_NO_FATAL_FAILURE(sync_refused(node_->source()));
  const Hash32 key_image = key_image_of_note(1);
  const std::vector<Held> rows = view_of(dir_->path()).rows;
  EXPECT_EQ(std::ranges::find(rows, common::Bytes(key_image.begin(), key_image.end()), &Held::key_image), rows.end())
      << "the find was stored without its freeze";

  refuse_freezing(false);
  ASSERT_NO_FATAL_FAILURE(sync_over(node_->source()));
  EXPECT_EQ(gidx_of_note(1), paid_at + 1);
  EXPECT_EQ(state_of(t.txid), "pending");
  expect_restore_less({paid_at + 1});
}

}  // namespace
}  // namespace tarvel::wallet
