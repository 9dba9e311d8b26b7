#include "tarvel/node/mining/miner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <variant>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/addr/segwit.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::mining {
namespace {

using muroknative::MurokNativeTxV1;
using common::testing::error_of;

params::EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

std::string ring_address_of(const params::ChainParams& params, std::uint8_t fill) {
  return *addr::encode_ring_address(&params, common::Bytes(addr::kMlKem768PublicKeyBytes, fill));
}

TEST(ParseMineTarget, Table) {
  const params::ChainParams params = chain::testing::easy_params();
  const std::string ring = ring_address_of(params, 7);
  addr::WitnessProgram20 program{};
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = std::uint8_t(0xA0 + i);
  const std::string segwit = addr::testing::segwit_text(params.bech32_hrp, 0, program);
  common::Bytes segwit_script{0x00, 0x14};
  segwit_script.insert(segwit_script.end(), program.begin(), program.end());
  struct Case {
    std::string address;
    std::optional<std::string> legacy;  // TARVEL_ALLOW_LEGACY_MINE
    std::variant<MineTarget, std::string> want;
  };
  const std::string transparent_off = "transparent mining payout is disabled on mainnet production path; use tvlr1...";
  const std::string empty_off = "production mining requires -address tvlr1... (empty coinbase disabled)";
  for (const Case& c : std::vector<Case>{
           {"  " + ring + "\n", std::nullopt, MineTarget{{0x51}, ring}},
           {segwit, std::nullopt, transparent_off},
           {segwit, "1", MineTarget{segwit_script, ""}},
           {segwit, "true", transparent_off},
           {segwit, " 1", transparent_off},
           {"", std::nullopt, empty_off},
           {"   ", "1", MineTarget{{0x51}, ""}},
           // Neither kind of address: the refusal names the kind a miner is asked for.
           {ring.substr(0, 40), "1", "invalid ring address: checksum mismatch"},
           {"garbage", std::nullopt, "invalid ring address: short bech32"},
       }) {
    std::map<std::string, std::string> vars;
    if (c.legacy) vars["TARVEL_ALLOW_LEGACY_MINE"] = *c.legacy;
    auto got = parse_mine_target(params, c.address, env_with(vars));
    const std::string label = c.address.substr(0, 12) + " legacy=" + c.legacy.value_or("unset");
    if (const auto* want = std::get_if<MineTarget>(&c.want)) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << label;
    }
  }
  // Neither kind of address: the witness decoder's own refusal.
  EXPECT_FALSE(parse_mine_target(params, "tvl1notanaddress", env_with({{"TARVEL_ALLOW_LEGACY_MINE", "1"}})));
}

// A chain with the genesis block over a store that accepts the fake mints' artifacts.
class MinerTest : public ::testing::Test {
 protected:
  explicit MinerTest(params::ChainParams params = chain::testing::easy_params()) : factory_(std::move(params)) {
    EXPECT_TRUE(chain_->store_block(factory_.genesis()));
    // No parameter set: no relay fee floor, so the fees below can be small round numbers.
    pool_config_.chain_state = &chain_->ring_state();
    pool_config_.checks = &checks_;
    pool_ = std::make_unique<mempool::MempoolV21>(pool_config_);
  }

  MineTools tools(std::stop_token stop = {}) { return MineTools{clock_, mint_, log_, stop}; }
  const params::ChainParams& params() { return chain_->params(); }

  common::testing::TempDir dir_;
  const store::testing::WriteFaults no_write_faults_;
  store::testing::FaultyBackend* store_ = nullptr;  // reads may be refused
  store::DB db_ = store::testing::open_faulty_store(dir_.path(), no_write_faults_, &store_, {"lsm", "fast"});
  chain::testing::RingBlockFactory factory_;
  chain::testing::FakeVerifiedChain chain_{db_, factory_.blocks().params()};
  common::FakeClock clock_;  // 2023, before the genesis block's time
  std::vector<std::uint64_t> minted_;  // the amount of every mint asked for
  std::uint32_t mint_seed_ = 900;
  MintBuilder mint_ = [this](const params::ChainParams&, std::string_view address,
                             std::uint64_t amount) -> common::Result<MurokNativeTxV1> {
    if (address == "refuse") return common::fail("bad ring address");
    minted_.push_back(amount);
    return murokconsensus::testing::mint_tx(murokconsensus::testing::mint_parts(amount, 1, mint_seed_++).build());
  };
  std::vector<std::string> log_lines_;
  common::Logger log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
  mempool::testing::ScriptedChecks checks_;
  mempool::MempoolV21Config pool_config_;
  std::unique_ptr<mempool::MempoolV21> pool_;
};

std::string coinbase_text(const wire::BlockV1& block) {
  const common::Bytes& script = block.txs.at(0).tx_in.at(0).script_sig;
  return std::string(script.begin(), script.end());
}

// The template's fees go to the mint only: with fees 300 and 200 at height 1 the mint pays the
// subsidy plus 500, and a transparent coinbase the subsidy alone.
TEST_F(MinerTest, DraftPaysTheFeesToTheMintAndTheSubsidyToATransparentCoinbase) {
  ASSERT_TRUE(pool_->add_tx(0, mempool::testing::v3_tx({1}, 300, 200, 1)));
  ASSERT_TRUE(pool_->add_tx(0, mempool::testing::v3_tx({2}, 200, 200, 2)));

  auto ring = draft_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "mainnet", tools());
  ASSERT_TRUE(ring) << ring.error().message();
  EXPECT_EQ(ring->height, 1);
  EXPECT_EQ(minted_, (std::vector<std::uint64_t>{5'000'000'000, 5'000'000'500}));  // provisional, then real
  ASSERT_EQ(ring->sidecar.size(), 3u);
  EXPECT_EQ(ring->sidecar[1].fee, 300u);
  EXPECT_EQ(ring->sidecar[2].fee, 200u);
  ASSERT_EQ(ring->block.txs.size(), 1u);
  EXPECT_EQ(ring->block.txs[0].tx_out, (std::vector<wire::TxOut>{{0, {0x51}}}));

  const common::Bytes script{0x00, 0x14, 1, 2, 3};
  auto transparent = draft_next_block(*chain_, pool_.get(), {script, ""}, "mainnet", tools());
  ASSERT_TRUE(transparent);
  EXPECT_EQ(minted_.size(), 2u);  // no mint without a ring address
  EXPECT_EQ(transparent->sidecar.size(), 2u);
  EXPECT_EQ(transparent->block.txs[0].tx_out, (std::vector<wire::TxOut>{{5'000'000'000, script}}));

  // The template lines name the room left after the provisional mint, and the chosen transactions.
  ASSERT_EQ(log_lines_.size(), 4u);
  const std::uint64_t mint_length = muroknative::serialized_full_length(ring->sidecar[0]);
  EXPECT_NE(log_lines_[0].find("[Mine][CR5S] template_start height=1 mempool_txs=2 "), std::string::npos);
  EXPECT_NE(log_lines_[0].find(" max_weight=" + std::to_string(params().max_block_weight - mint_length) + " "),
            std::string::npos)
      << log_lines_[0];
  EXPECT_NE(log_lines_[1].find("template_selected height=1 selected=2 fees=500 "), std::string::npos);
  EXPECT_NE(log_lines_[1].find(common::to_hex(muroknative::tx_id(ring->sidecar[1])) + "," +
                               common::to_hex(muroknative::tx_id(ring->sidecar[2]))),
            std::string::npos);
  EXPECT_NE(log_lines_[3].find(" marker=TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1"), std::string::npos);
}

TEST_F(MinerTest, CoinbaseTextCommitsToTheSidecarAndTheTimeStaysAheadOfTheHead) {
  auto draft = draft_next_block(*chain_, nullptr, {{0x51}, "tvlr-miner"}, "hello", tools());
  ASSERT_TRUE(draft);
  const std::string want = "coinbase:1:" + std::to_string(clock_.now().unix_nanoseconds()) + ":hello:ringpayload:" +
                           chain::ring_payload_commitment_hex(draft->sidecar);
  EXPECT_EQ(coinbase_text(draft->block), want);
  EXPECT_EQ(draft->block.txs[0].txid(), draft->block.header.merkle_root);  // the root of one leaf
  EXPECT_EQ(draft->block.header.prev_hash, factory_.genesis().header.hash_le());
  // The clock (2023) lies behind the genesis block: one second past the head.
  EXPECT_EQ(draft->block.header.time, factory_.genesis().header.time + 1);

  clock_.advance(std::chrono::hours(24 * 365 * 3));
  auto later = draft_next_block(*chain_, nullptr, {{0x51}, ""}, "hello", tools());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->block.header.time, std::uint32_t(clock_.now().unix_seconds()));
  EXPECT_EQ(coinbase_text(later->block), "coinbase:1:" + std::to_string(clock_.now().unix_nanoseconds()) + ":hello");
  EXPECT_TRUE(later->sidecar.empty());
}

TEST_F(MinerTest, MinedBlocksBecomeTheHeadWithTheirPayloadApplied) {
  auto first = mine_next_block(*chain_, nullptr, {{0x51}, "tvlr-miner"}, "m", tools());
  ASSERT_TRUE(first) << first.error().message();
  auto second = mine_next_block(*chain_, nullptr, {{0x51}, "tvlr-miner"}, "m", tools());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->height, 2);
  EXPECT_EQ(chain_->read()->head().value(), second->hash);
  for (const MinedBlock* mined : {&*first, &*second}) {
    ASSERT_EQ(mined->sidecar.size(), 1u);
    EXPECT_TRUE(chain::murok_native_block_payload_applied(db_, mined->hash).value());
    auto stored = chain_->read()->load_block(mined->hash);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->header.nonce, mined->nonce);
    EXPECT_TRUE(pow::validate_header_pow(stored->header, params()));
  }
}

TEST_F(MinerTest, FailuresBeforeTheStoreChangeNothing) {
  const store::testing::StoreImage before = store::testing::store_image(db_);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = mine_next_block(*chain_, nullptr, {{0x51}, ""}, "m", tools(stop.get_token()));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kMiningStopped));
  auto refused = mine_next_block(*chain_, nullptr, {{0x51}, "refuse"}, "m", tools());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad ring address");
  EXPECT_EQ(store::testing::store_image(db_), before);

  common::testing::TempDir empty_dir;
  store::DB empty_db = store::testing::open_test_store(empty_dir.path());
  chain::testing::FakeVerifiedChain empty(empty_db, factory_.blocks().params());
  EXPECT_EQ(error_of(mine_next_block(*empty, nullptr, {{0x51}, ""}, "m", tools())).message(),
            "chain db has no head (genesis not initialized)");
}

// The transactions a mined block carries leave the pool as its payload is applied; the others stay.
TEST_F(MinerTest, MinedTransactionsLeaveThePool) {
  for (const auto& made : factory_.mint_chain(factory_.genesis(), chain::testing::kMintRingSize)) {
    ASSERT_TRUE(chain::testing::accept(*chain_, db_, made));
  }
  const MurokNativeTxV1 transfer = chain::testing::RingBlockFactory::transfer(950002);
  ASSERT_TRUE(pool_->add_tx(64, transfer));
  auto mined = mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", tools());
  ASSERT_TRUE(mined) << mined.error().message();
  ASSERT_EQ(mined->sidecar.size(), 2u);
  EXPECT_EQ(mined->sidecar[1], transfer);
  EXPECT_TRUE(chain::murok_native_block_payload_applied(db_, mined->hash).value());
  EXPECT_FALSE(pool_->has_tx(muroknative::tx_id(transfer)));
  EXPECT_EQ(pool_->info().txs, 0u);
}

// A node's miner settles the pool as the node does (MineTools::settle_pool), once per block it
// mined, with what the block's payload applied; the pool follows through it alone.
TEST_F(MinerTest, TheMinersOwnSettleFollowsEachMinedBlockOnce) {
  for (const auto& made : factory_.mint_chain(factory_.genesis(), chain::testing::kMintRingSize)) {
    ASSERT_TRUE(chain::testing::accept(*chain_, db_, made));
  }
  const MurokNativeTxV1 transfer = chain::testing::RingBlockFactory::transfer(950003);
  ASSERT_TRUE(pool_->add_tx(64, transfer));
  std::vector<std::vector<hash::Hash>> settled;  // what each call was told the store applied
  MineTools settling = tools();
  settling.settle_pool = [&](const chain::PayloadChanges& changes) {
    settled.push_back(changes.applied);
    EXPECT_TRUE(chain_->settle_ring_pool(pool_.get(), changes));
  };

  auto first = mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", settling);
  ASSERT_TRUE(first) << first.error().message();
  auto second = mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", settling);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(first->sidecar.size(), 2u);
  ASSERT_EQ(second->sidecar.size(), 1u);
  EXPECT_EQ(settled,
            (std::vector<std::vector<hash::Hash>>{{muroknative::tx_id(first->sidecar[0]), muroknative::tx_id(transfer)},
                                                  {muroknative::tx_id(second->sidecar[0])}}));
  EXPECT_FALSE(pool_->has_tx(muroknative::tx_id(transfer)));
}

// A block its own chain refuses for a transaction of its template (here a transfer whose ring the
// chain does not hold, though the pool, whose checks are scripted, took it) takes that transaction
// out of the pool with a line naming it and the refusal, before the next search, which mines the
// block without it.
TEST_F(MinerTest, ATemplateTransactionTheChainRefusesLeavesThePool) {
  const MurokNativeTxV1 refused = chain::testing::RingBlockFactory::transfer(950001);
  ASSERT_TRUE(pool_->add_tx(1, refused));
  const hash::Hash txid = muroknative::tx_id(refused);
  const auto mine = [&] { return mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", tools()); };

  auto failed = mine();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("murok ring members tx[1]: ")) << failed.error().message();
  EXPECT_FALSE(pool_->has_tx(txid));
  const std::string removed = "[Mine] refused transaction removed from the pool height=1 txid=" + common::to_hex(txid) +
                              " err=" + failed.error().message();
  EXPECT_EQ(std::ranges::count_if(log_lines_, [&](const std::string& line) { return line.starts_with(removed); }), 1)
      << removed;

  auto mined = mine();
  ASSERT_TRUE(mined) << mined.error().message();
  EXPECT_EQ(mined->height, 1);
  EXPECT_EQ(mined->sidecar.size(), 1u) << "the mint alone";
  EXPECT_EQ(chain_->read()->head().value(), mined->hash);
}

// Three pooled transfers whose ring the chain does not hold: the chain refuses the block for the
// first, and the miner takes the other two out with it, each with its own line, so it searches
// one refused block and not three; the next block carries the mint alone.
TEST_F(MinerTest, ARefusedBlockClearsItsTemplateOfEveryConflictWithTheChainAtOnce) {
  std::vector<hash::Hash> txids;
  for (std::uint32_t tag : {950011, 950012, 950013}) {
    const MurokNativeTxV1 tx = chain::testing::RingBlockFactory::transfer(tag);
    ASSERT_TRUE(pool_->add_tx(1, tx));
    txids.push_back(muroknative::tx_id(tx));
  }
  int refused_blocks = 0;
  common::Result<MinedBlock> mined = common::fail("not mined");
  for (int search = 0; search < 4 && !mined; ++search) {
    mined = mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", tools());
    if (!mined) {
      ASSERT_TRUE(mined.error().value_of(chainstate::kRefusedBlockTx)) << mined.error().message();
      ++refused_blocks;
    }
  }
  EXPECT_EQ(refused_blocks, 1);
  ASSERT_TRUE(mined) << mined.error().message();
  EXPECT_EQ(mined->sidecar.size(), 1u) << "the mint alone";
  EXPECT_EQ(pool_->info().txs, 0u);
  for (const hash::Hash& txid : txids) {
    const std::string removed =
        "[Mine] refused transaction removed from the pool height=1 txid=" + common::to_hex(txid) +
        " err=murok ring members tx[";
    EXPECT_EQ(std::ranges::count_if(log_lines_, [&](const std::string& line) { return line.starts_with(removed); }), 1)
        << removed;
  }
}

// A chain on which version 3 becomes valid at height 2, so that a transfer in a block at height 1
// meets the migration policy; beside the miner's pool (whose checks pass everything), a pool with
// admission's own checks, whose proofs the chain's verifier judges and whose parameters are the
// chain's but for the relay fee floor (the fees below are small round numbers).
class MinerDropTest : public MinerTest {
 protected:
  MinerDropTest() : MinerTest(v3_from_height_2()) {
    admission_params_.min_relay_fee_rate = 0;
    admission_checks_.proofs = &proofs_;
  }

  static params::ChainParams v3_from_height_2() {
    params::ChainParams p = chain::testing::easy_params();
    p.deploy.murok_v3 = 2;
    return p;
  }

  // `tx` offered to admission: its record, "<stage>: <cause>".
  std::string admission_record(const MurokNativeTxV1& tx) {
    const common::Status admitted = admission_.add_tx(chain_->read()->tip_height().value(), tx);
    EXPECT_FALSE(admitted) << "admission took it";
    return admission_.reject_reason(muroknative::tx_id(tx)).value_or("");
  }

  params::ChainParams admission_params_ = params();
  murokconsensus::MurokConsensusBackend proofs_{chain_.library().library()};
  mempool::testing::AcceptingProofChecks admission_checks_;
  mempool::MempoolV21 admission_{
      {.params = &admission_params_, .chain_state = &chain_->ring_state(), .checks = &admission_checks_, .log = &log_}};
};

// A transaction the miner takes out of the pool after the chain refused its block leaves the
// pool's record of admission's refusal at the chain's check, so the node answers it "rejected" (not
// "not_found", which its senders would take for a transaction the node lost, and send again at
// once). The record is admission's stage for that check with the chain's own cause, and a sender
// reads its standing as it reads admission's own refusal at that check: passing for the migration
// policy, a ring member or the artifact, final for the precheck, the mint's check or a key image.
// Admission is offered the dropped transaction itself where its checks meet it at the same check.
// They do not meet a transfer spending one key image twice (the pool's checks look at other
// transactions' key images, and only the proof could refuse it) or a version-3 transfer before its
// activation (refused without a record): admission's refusals at those checks are of a transfer the
// chain mined, offered again, and of the same transfer as a legacy one past its sunset. A
// transaction of another version than 3 never reaches a template (the pool admits version 3
// alone), so the version check has no row.
TEST_F(MinerDropTest, ATransactionTheMinerDroppedIsRecordedAsAdmissionRecordsIt) {
  rpc::Server server(rpc::ServerConfig{.addr = "127.0.0.1:0", .token = "tok"},
                     rpc::testing::node_methods({.chain = &*chain_, .native_pool = pool_.get()}));
  ASSERT_TRUE(server.start());
  const rpcclient::Client client("http://127.0.0.1:" + std::to_string(server.port()), "tok",
                                 common::testing::kPatience);
  const MineTarget ring_target{{0x51}, "tvlr-miner"};
  const auto stage_of = [](const std::string& record) { return record.substr(0, record.find(": ")); };
  // `dropped`, pooled and refused in the miner's block by `check`, is recorded as admission records
  // its refusal of `offered`.
  const auto expect_recorded_as_admission = [&](const char* name, chainstate::BlockTxCheck check,
                                                const MurokNativeTxV1& dropped, const MurokNativeTxV1& offered,
                                                const MineTarget& target) {
    SCOPED_TRACE(name);
    const hash::Hash txid = muroknative::tx_id(dropped);
    ASSERT_TRUE(pool_->add_tx(1, dropped));
    auto failed = mine_next_block(*chain_, pool_.get(), target, "m", tools());
    ASSERT_FALSE(failed);
    const chainstate::RefusedBlockTx* refused = failed.error().value_of(chainstate::kRefusedBlockTx);
    ASSERT_NE(refused, nullptr) << failed.error().message();
    ASSERT_EQ(refused->check, check) << failed.error().message();
    EXPECT_FALSE(pool_->has_tx(txid));

    auto status = client.get_tx_status(txid);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->location, "rejected");
    EXPECT_EQ(status->state, "rejected");
    const std::string admitted = admission_record(offered);
    EXPECT_EQ(status->reason, stage_of(admitted) + ": " + refused->cause.message()) << "admission: " << admitted;
    EXPECT_EQ(rpcclient::refusal_standing(status->reason), rpcclient::refusal_standing(admitted))
        << status->reason << " | admission: " << admitted;
  };

  const MurokNativeTxV1 before_v3 = chain::testing::RingBlockFactory::transfer(950041);
  MurokNativeTxV1 legacy = before_v3;
  legacy.version = 2;
  expect_recorded_as_admission("the migration policy", chainstate::BlockTxCheck::migration, before_v3, legacy,
                               ring_target);

  for (const auto& made : factory_.mint_chain(factory_.genesis(), chain::testing::kMintRingSize)) {
    ASSERT_TRUE(chain::testing::accept(*chain_, db_, made));
  }
  const MurokNativeTxV1 unknown_ring =
      murokconsensus::testing::fake_transfer(950031, 2, chain::testing::kMintRingSeed + 1);
  expect_recorded_as_admission("a ring member", chainstate::BlockTxCheck::ring_members, unknown_ring, unknown_ring,
                               ring_target);

  // A mint offered as a transaction: behind the miner's own mint, a spend without inputs; first in
  // a block with a transparent coinbase, the block's mint.
  const auto offered_mint = [](std::uint32_t note_seed) {
    return murokconsensus::testing::mint_tx(murokconsensus::testing::mint_parts(1, 1, note_seed).build());
  };
  expect_recorded_as_admission("the precheck", chainstate::BlockTxCheck::precheck, offered_mint(950033),
                               offered_mint(950033), ring_target);
  expect_recorded_as_admission("a mint", chainstate::BlockTxCheck::mint, offered_mint(950034), offered_mint(950034),
                               {{0x51}, ""});

  chain_.library().verify_answer = {muroknative::testing::Message().varint(1, 1).take(), {}};
  const MurokNativeTxV1 unproven = chain::testing::RingBlockFactory::transfer(950035);
  expect_recorded_as_admission("the artifact", chainstate::BlockTxCheck::artifact, unproven, unproven, ring_target);
  chain_.library().verify_answer = {murokconsensus::testing::FakeLibrary::accepted(), {}};

  const MurokNativeTxV1 mined = chain::testing::RingBlockFactory::transfer(950036);
  ASSERT_TRUE(pool_->add_tx(1, mined));
  auto block = mine_next_block(*chain_, pool_.get(), ring_target, "m", tools());
  ASSERT_TRUE(block) << block.error().message();
  const std::uint32_t twice[] = {950032, 950032};
  const MurokNativeTxV1 spent_twice = murokconsensus::testing::fake_transfer_over(
      twice, 2, muroknative::testing::ring_set(chain::testing::kMintRingSeed), 1000);
  expect_recorded_as_admission("a key image", chainstate::BlockTxCheck::key_images, spent_twice, mined, ring_target);
}

// A read of the output set that fails while the chain checks the miner's own block is this node's
// failure, not a transaction's: the refusal carries no refused-transaction mark, the transfer stays
// pooled, and once the store reads again the next block carries it. It stays pooled too when a
// transaction before it in the template (a better fee) is the one the chain refuses: the miner's
// own look at the template's other transactions meets the same failed read, which refuses nothing.
TEST_F(MinerTest, AStoreFailureWhileTheChainChecksTheBlockKeepsItsTransactionPooled) {
  for (const auto& made : factory_.mint_chain(factory_.genesis(), chain::testing::kMintRingSize)) {
    ASSERT_TRUE(chain::testing::accept(*chain_, db_, made));
  }
  const MurokNativeTxV1 transfer = chain::testing::RingBlockFactory::transfer(950004);
  ASSERT_TRUE(pool_->add_tx(64, transfer));
  const hash::Hash txid = muroknative::tx_id(transfer);
  // The first ring member's entry in the commitment index: the index itself reads as built.
  const auto summary = muroknative::parse_murok_artifact_summary(transfer.range_proof);
  ASSERT_TRUE(summary);
  const common::Bytes member = dbkeys::out_commitment(summary->ring_commitment_hashes.at(0).at(0));
  store_->refuse_reads_under(std::string_view(reinterpret_cast<const char*>(member.data()), member.size()));
  const auto mine = [&] { return mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", tools()); };

  auto failed = mine();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(common::kOwnFailure)) << failed.error().message();
  EXPECT_EQ(failed.error().value_of(chainstate::kRefusedBlockTx), nullptr) << failed.error().message();
  EXPECT_TRUE(pool_->has_tx(txid));
  EXPECT_TRUE(
      std::ranges::none_of(log_lines_, [](const std::string& line) { return line.starts_with("[Mine] refused"); }));

  // A ring the chain does not hold, and twice the transfer's fee.
  const MurokNativeTxV1 refused =
      murokconsensus::testing::fake_transfer(950005, 2, chain::testing::kMintRingSeed + 1, 2 * transfer.fee);
  ASSERT_TRUE(pool_->add_tx(64, refused));
  auto named = mine();
  ASSERT_FALSE(named);
  const chainstate::RefusedBlockTx* refused_tx = named.error().value_of(chainstate::kRefusedBlockTx);
  ASSERT_NE(refused_tx, nullptr) << named.error().message();
  EXPECT_EQ(refused_tx->position, 1u) << named.error().message();
  EXPECT_FALSE(pool_->has_tx(muroknative::tx_id(refused)));
  EXPECT_TRUE(pool_->has_tx(txid));
  const auto removals = std::ranges::count_if(
      log_lines_, [](const std::string& line) { return line.starts_with("[Mine] refused transaction removed"); });
  EXPECT_EQ(removals, 1) << "the named transaction's line alone";

  store_->refuse_reads_under("");
  auto mined = mine();
  ASSERT_TRUE(mined) << mined.error().message();
  ASSERT_EQ(mined->sidecar.size(), 2u);
  EXPECT_EQ(mined->sidecar[1], transfer);
  EXPECT_FALSE(pool_->has_tx(txid));
}

// While the chain's native state waits for a block's payload, the miner does not build above it;
// after the bound it builds beside it without ring transactions, then on what it built, until that
// branch is heavier and the chain switches to it: the native state is whole again, and the next
// draft is on the head with the pool's transactions.
TEST_F(MinerTest, AMissingPayloadIsWaitedForThenOutgrown) {
  const std::vector<chain::testing::RingBlock> whole = factory_.mint_chain(factory_.genesis(), 2);
  for (const auto& made : whole) ASSERT_TRUE(chain::testing::accept(*chain_, db_, made));
  const MurokNativeTxV1 pooled = mempool::testing::v3_tx({1}, 300, 200, 1);
  ASSERT_TRUE(pool_->add_tx(2, pooled));
  // Dated as the miner dates its blocks on the same parent (a second later, the clock being behind),
  // so that the block it builds beside has the same work.
  const chain::testing::RingBlock withheld =
      factory_.child(whole.back().block, {}, {.time = whole.back().block.header.time + 1});
  ASSERT_TRUE(chain_->store_block(withheld.block));  // its payload never comes
  const hash::Hash withheld_hash = withheld.block.header.hash_le();

  PayloadWait wait(kOutgrowMissingPayloadAfter);
  MineTools beside_tools = tools();
  beside_tools.payload_wait = &wait;
  const auto mine = [&] { return mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", beside_tools); };
  for (const auto wait_before : {std::chrono::seconds(0), std::chrono::seconds(59)}) {
    clock_.advance(wait_before);
    const auto refused = mine();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kWaitingForPayloadError));
    EXPECT_EQ(refused.error().message(),
              "native state catching up native_height=2 missing_height=3 block=" + common::to_hex(withheld_hash));
  }
  clock_.advance(std::chrono::seconds(1));
  auto beside = mine();
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(beside->height, 3);
  EXPECT_EQ(beside->sidecar.size(), 1u) << "the mint alone";
  EXPECT_EQ(chain_->read()->head().value(), withheld_hash) << "the first block of equal work keeps its place";
  auto heavier = mine();
  ASSERT_TRUE(heavier) << heavier.error().message();
  EXPECT_EQ(heavier->height, 4);
  EXPECT_EQ(chain_->read()->head().value(), heavier->hash);
  EXPECT_EQ(chain_->native_progress(), (chainstate::NativeProgress{4, 4, std::nullopt}));
  for (const MinedBlock* mined : {&*beside, &*heavier}) {
    EXPECT_TRUE(chain::murok_native_block_payload_applied(db_, mined->hash).value());
  }
  EXPECT_TRUE(pool_->has_tx(muroknative::tx_id(pooled)));

  auto on_head = draft_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", beside_tools);
  ASSERT_TRUE(on_head);
  EXPECT_EQ(on_head->block.header.prev_hash, heavier->hash);
  ASSERT_EQ(on_head->sidecar.size(), 2u);
  EXPECT_EQ(on_head->sidecar[1], pooled);
}

// Each gap is waited for from the first look at it, on a monotonic clock that starts anywhere (a
// real one stands far from zero): a new gap starts the wait again and forgets the block built
// beside the one before, and a gap seen again after another is a new wait.
TEST(PayloadWait, EachNewGapIsWaitedForFromItsFirstLook) {
  using std::chrono::seconds;
  common::FakeClock clock;
  clock.advance(std::chrono::hours(5));
  PayloadWait wait(kOutgrowMissingPayloadAfter);
  const hash::Hash first{0x01}, second{0x02};
  const struct {
    hash::Hash gap;
    seconds later;  // since the step before
    bool outgrown;
  } steps[] = {
      {first, seconds(0), false},  {first, seconds(59), false},  {first, seconds(1), true},
      {second, seconds(1), false}, {second, seconds(59), false}, {second, seconds(1), true},
      {first, seconds(0), false},  {first, seconds(60), true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].later);
    const bool new_gap = i > 0 && steps[i].gap != steps[i - 1].gap;
    EXPECT_EQ(wait.outgrown(steps[i].gap, clock.steady_now()), steps[i].outgrown);
    EXPECT_EQ(wait.built().has_value(), i > 0 && !new_gap) << "the block built beside the wait before";
    wait.built_beside(hash::Hash{0xB0});
  }
}

// A chain whose head has bits that no search meets in a test's time (a target of about 2^216), so a
// search on it runs until it is stopped. The hard heads are written as block acceptance leaves
// them: their proof of work is not what is tested.
class LongSearchTest : public MinerTest {
 protected:
  LongSearchTest() { hard_head(factory_.genesis(), 1); }

  // A head at `height` on `parent`.
  wire::BlockV1 hard_head(const wire::BlockV1& parent, std::int64_t height) {
    wire::BlockV1 block = factory_.blocks().child(factory_.genesis(), {.tag = std::uint32_t(height)});
    block.header.prev_hash = parent.header.hash_le();
    block.header.bits = 0x1C00FFFF;
    chain::testing::store_canonical(db_, block, height);
    return block;
  }
};

// The search looks up between its parts: a transaction the pool admits, a new head and a template
// 30 s old each make it draft the block again, and a minute into the search it says how far it is.
TEST_F(LongSearchTest, DraftsAgainOnAPoolAdmissionANewTipAndTheTemplateAge) {
  p2p::testing::Lines lines;
  common::Logger log(lines.sink());
  common::Result<MinedBlock> mined = common::fail("not run");
  // Stopped on every path out of the test, which ends its search.
  std::jthread miner([&](std::stop_token stop) {
    const MineTools tools{clock_, mint_, log, stop, &log};
    mined = mine_next_block(*chain_, pool_.get(), {{0x51}, "tvlr-miner"}, "m", tools);
  });
  // Admitted once the first draft is made, so that draft cannot already hold it.
  lines.wait_for("template_selected height=2 selected=0 ");

  ASSERT_TRUE(pool_->add_tx(0, mempool::testing::v3_tx({1}, 300, 200, 1)));
  lines.wait_for("template_selected height=2 selected=1 ");

  hard_head(*chain_->read()->load_block(*chain_->read()->head()), 2);
  lines.wait_for("template_start height=3 mempool_txs=1 ");
  EXPECT_EQ(lines.with("template_start").size(), 3u);

  clock_.advance(kTemplateMaxAge);
  lines.wait_for("template_start height=3 ", 2);
  clock_.advance(kTemplateMaxAge);  // a minute since the search began, half of it on this template
  const std::string progress = lines.wait_for("[Mine] progress ");
  const std::regex want(R"(\[Mine\] progress height=3 hashes_per_second=[1-9][0-9]* template_age=30s)");
  EXPECT_TRUE(std::regex_match(progress, want)) << progress;

  miner.request_stop();
  miner.join();
  ASSERT_FALSE(mined);
  EXPECT_TRUE(mined.error().is(kMiningStopped));
  EXPECT_EQ(lines.with("[Mine] progress").size(), 1u);
}

TEST(DurationJitter, DrawsBelowTheBoundWithTheSignDropped) {
  struct FixedRandom final : common::RandomSource {
    std::uint8_t fill_byte = 0;
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), fill_byte); }
  } random;
  EXPECT_EQ(duration_jitter(common::Duration::zero(), random), common::Duration::zero());
  EXPECT_EQ(duration_jitter(-std::chrono::seconds(1), random), common::Duration::zero());
  random.fill_byte = 0xFF;  // 0x7FFF FFFF FFFF FFFF once the sign is dropped
  EXPECT_EQ(duration_jitter(common::Duration(1000), random), common::Duration(0x7FFFFFFFFFFFFFFF % 1000));
  random.fill_byte = 0x01;
  EXPECT_EQ(duration_jitter(common::Duration(1000), random), common::Duration(0x0101010101010101 % 1000));
}

TEST(MineSyncDecision, Table) {
  const common::Time now = common::Time::from_unix(1'800'000'000);
  const auto sync = [&](std::int64_t local, std::int64_t remote, std::optional<common::Duration> since_block = {}) {
    p2p::SyncStatus status;
    status.local_height = local;
    status.remote_tip = remote;
    status.state = "syncing";
    if (since_block) status.last_block_at = now - *since_block;
    return status;
  };
  const MineGate strict{.require_peers = true, .sync_safe = true, .max_lag = 2, .min_tip_age = std::chrono::seconds(3)};
  MineGate off = strict;
  off.sync_safe = false;
  MineGate lag3 = strict;
  lag3.max_lag = 3;
  MineGate negative = strict;
  negative.max_lag = -1;
  MineGate lone = strict;
  lone.require_peers = false;
  struct Case {
    std::int64_t peers;
    MineGate gate;
    p2p::SyncStatus sync;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, off, sync(100, 103), "no peers connected"},
           {0, lone, sync(100, 100), ""},
           {1, off, sync(-1, 103), ""},
           {1, strict, sync(-1, 0), "local tip unknown"},
           {1, strict, sync(100, 103), "sync-safe gate lag=3 max_lag=2 local=100 remote=103 status=syncing"},
           {1, lag3, sync(100, 103), ""},
           {1, negative, sync(100, 101), "sync-safe gate lag=1 max_lag=0 local=100 remote=101 status=syncing"},
           {1, strict, sync(0, 0), "remote tip unknown peers=1 local=0 status=syncing"},
           {1, strict, sync(5, 0), ""},
           {1, strict, sync(5, 0, std::chrono::microseconds(1'234'500)), "tip age 1.234s below min 3s"},
           {1, strict, sync(100, 100, std::chrono::seconds(3)), ""},
           {1, strict, sync(100, 100, -std::chrono::seconds(1)), ""},  // a block time ahead of the clock
       }) {
    EXPECT_EQ(mine_sync_decision(c.peers, c.gate, now, c.sync), c.want)
        << c.peers << " peers, local " << c.sync.local_height << " remote " << c.sync.remote_tip;
  }
  EXPECT_EQ(mine_sync_safe(nullptr, strict, now), "node not ready");
}

TEST(RecordPoolPayout, CountsTheFeesAfterTheMintAndMarksThePayoutUnderTheLedgerLock) {
  common::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "pool.json";
  const params::ChainParams params = chain::testing::easy_params();
  const std::string base = ring_address_of(params, 9);
  pool::Config fresh = pool::default_config(base);
  ASSERT_TRUE(pool::save(path, fresh));

  std::vector<std::string> lines;
  common::Logger out([&](std::string_view line) { lines.emplace_back(line); });
  MurokNativeTxV1 mint, a, b;
  mint.fee = 7;  // the mint's fee field is not counted
  a.fee = 300;
  b.fee = 200;
  record_pool_payout(path, params, 5, {mint, a, b}, out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Pool] payout_accounting height=5 amount_atomic=5000000500 participants=1 mode=" +
                          fresh.accounting_mode + " marker=TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1\n");
  EXPECT_EQ(pool::load(path)->last_payout_height, 5u);

  lines.clear();
  record_pool_payout(dir.path() / "absent.json", params, 6, {mint}, out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Pool] load_failed path=" + (dir.path() / "absent.json").string() + " err=open ", 0), 0u)
      << lines[0];
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.json"));
}

}  // namespace
}  // namespace tarvel::mining
