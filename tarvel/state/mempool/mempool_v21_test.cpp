#include "tarvel/state/mempool/mempool_v21.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/mempool/waiting_count.h"
#include "tarvel/state/murokconsensus/generated_transfer_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::mempool {
namespace {

using testing::ScriptedChecks;
using testing::v3_tx;
using common::testing::error_of;

// A pool over a chain state in a fresh store; the settings may change until pool() is first called.
struct Harness {
  Harness() { params.max_tx_weight = 400'000; }

  MempoolV21& pool() {
    if (!pool_) {
      MempoolV21Config config = settings(&chain);
      config.backend = &murokconsensus::cost_model();
      config.policy = policy;
      config.max_reject_records = max_reject_records;
      pool_.emplace(config);
    }
    return *pool_;
  }

  // The parameters, the scripted checks and the captured log, over `chain_state`.
  MempoolV21Config settings(chainstate::MurokNativeChainState* chain_state) {
    MempoolV21Config config;
    config.params = &params;
    config.chain_state = chain_state;
    config.checks = &checks;
    config.log = &log;
    return config;
  }

  // Puts the key images and output commitments on the chain.
  void on_chain(std::vector<Hash32> key_images, std::vector<Hash32> commitments) {
    MurokNativeTxV1 block_tx;
    block_tx.version = 3;
    for (const Hash32& k : key_images) block_tx.vin.emplace_back().key_image = k;
    for (const Hash32& c : commitments) block_tx.vout.emplace_back().commitment = c;
    ASSERT_TRUE(chain.connect_block(1, std::span(&block_tx, 1), Hash32{0xB1}));
  }

  std::string added(std::int64_t height, const MurokNativeTxV1& tx) {
    const common::Status status = pool().add_tx(height, tx);
    return status ? "ok" : status.error().message();
  }

  params::ChainParams params;
  PolicyV21 policy;
  ScriptedChecks checks;
  std::size_t max_reject_records = 1000;
  std::vector<std::string> log_lines;
  common::Logger log{[this](std::string_view line) { log_lines.emplace_back(line); }};

  common::testing::TempDir dir;
  const store::testing::WriteFaults no_write_faults;
  store::testing::FaultyBackend* backend = nullptr;  // reads may be refused
  store::DB db = store::testing::open_faulty_store(dir.path(), no_write_faults, &backend, {"filekv", "fast"});
  chainstate::MurokNativeChainState chain{db};

  std::optional<MempoolV21> pool_;
};

class PoolTest : public ::testing::Test, protected Harness {};

// Each row makes exactly one stage refuse; the returned text, the record and the log line agree,
// and the refusal carries what it says about the transaction and whether it is final.
TEST(PoolStages, EachStageRefusesWithItsNameAndCause) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> arrange;
    MurokNativeTxV1 tx;
    std::string stage;
    std::string cause;
    TxOutcome outcome;
    bool final = false;
  };
  const MurokNativeTxV1 plain = v3_tx({1}, 5000, 100);
  MurokNativeTxV1 v2 = v3_tx({1}, 5000, 100);
  v2.version = 2;
  v2.range_proof.clear();
  const std::vector<Row> rows = {
      {"legacy version past the sunset", [](Harness& t) { t.params.deploy.murok_native_sunset = 5; }, v2,
       "privacy_migration", "legacy muroknative v2 transfer sunset: height=10", TxOutcome::rule, false},
      {"legacy version before the sunset", [](Harness& t) { t.params.deploy.murok_native_sunset = 50; }, v2, "precheck",
       "deprecated privacy transaction version disabled; murok-native v3 is required", TxOutcome::rule, true},
      {"precheck", [](Harness& t) { t.checks.precheck_result = common::fail("bad murok ring size"); }, plain,
       "murok_precheck", "bad murok ring size", TxOutcome::rule, true},
      // The version-3 floor of the cap applies although the parameters say 400,000.
      {"weight", [](Harness&) {}, v3_tx({1}, 5000, 3'999'980), "weight",
       "tx too large (weight=4000001 max=4000000 marker=TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1)", TxOutcome::rule,
       true},
      // The pool is asked before the chain, which also knows the key image.
      {"pool and chain conflict",
       [](Harness& t) {
         ASSERT_EQ(t.added(10, v3_tx({1, 2}, 9000, 50)), "ok");
         t.on_chain({Hash32{1, 0xEE}}, {});
       },
       plain, "key_image_mempool_conflict", "duplicate murok nullifier/linking tag", TxOutcome::policy, false},
      {"chain conflict",
       [](Harness& t) {
         t.on_chain({Hash32{1, 0xEE}}, {});
       },
       plain, "key_image_chain_conflict", "duplicate murok nullifier/linking tag", TxOutcome::known, true},
      {"cost", [](Harness& t) { t.checks.cost_of = [](const MurokNativeTxV1&) { return 0; }; }, plain, "cost",
       "bad murok cost", TxOutcome::rule, true},
      {"policy cost", [](Harness& t) { t.checks.cost_of = [](const MurokNativeTxV1&) { return 5'000'001; }; }, plain,
       "policy_cost", "tx cost too high", TxOutcome::policy, true},
      {"vweight", [](Harness& t) { t.policy.cost_to_weight = 0; }, plain, "vweight", "CostToWeight=0",
       TxOutcome::own_failure, true},
      // 125,000 x 200 = 25,000,000 leaves no room for the weight.
      {"policy vweight", [](Harness& t) { t.checks.cost_of = [](const MurokNativeTxV1&) { return 125'000; }; }, plain,
       "policy_vweight", "tx vweight too high", TxOutcome::policy, true},
      {"policy feerate", [](Harness& t) { t.params.min_relay_fee_rate = 1'000'000; }, plain, "policy_feerate",
       "insufficient effective feerate", TxOutcome::policy, true},
      {"ring members",
       [](Harness& t) {
         t.on_chain({}, {Hash32{0xA1}});
         t.checks.ring = {Hash32{0xA1}, Hash32{0xA2}};
       },
       plain, "verify_murok_ring_members", "murok ring member commitment missing from output set: input=0 member=1",
       TxOutcome::missing_inputs, false},
      {"artifact", [](Harness& t) { t.checks.verdict = [] { return common::fail("murok verifier rejected"); }; }, plain,
       "verify_murok_artifact", "murok verifier rejected", TxOutcome::rule, false},
      {"artifact verifier unavailable",
       [](Harness& t) {
         t.checks.verdict = [] {
           return common::fail(common::own_failure(common::Error("murok consensus init failed")));
         };
       },
       plain, "verify_murok_artifact", "murok consensus init failed", TxOutcome::own_failure, false},
  };
  for (const Row& row : rows) {
    Harness t;
    row.arrange(t);
    const std::string want = row.stage + ": " + row.cause;
    const common::Status refused = t.pool().add_tx(10, row.tx);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().message(), want) << row.name;
    EXPECT_EQ(tx_outcome(refused.error()), row.outcome) << row.name;
    EXPECT_EQ(refused.error().is(kFinalRefusal), row.final) << row.name;
    EXPECT_EQ(is_final_stage(row.stage), row.final) << row.name;
    const Hash32 txid = muroknative::tx_id(row.tx);
    EXPECT_EQ(t.pool().reject_reason(txid), want) << row.name;
    EXPECT_FALSE(t.pool().has_tx(txid)) << row.name;
    ASSERT_FALSE(t.log_lines.empty()) << row.name;
    EXPECT_EQ(t.log_lines.back(), fmt::format("[MurokNative][MempoolReject] txid={} stage={} err={}\n",
                                              common::to_hex(txid), row.stage, row.cause))
        << row.name;
  }
}

TEST_F(PoolTest, ActivationAndMissingPartsRefuseWithoutARecord) {
  MurokNativeTxV1 v2 = v3_tx({1}, 5000, 0);
  v2.version = 2;
  const MurokNativeTxV1 v3 = v3_tx({1}, 5000, 100);
  params.deploy.murok_v3 = 20;
  params.deploy.ring = -1;
  EXPECT_EQ(added(19, v3), "murok v3 not active");
  EXPECT_EQ(added(20, v2), "muroknative not active");
  params.deploy.ring = 0;
  params.deploy.murok_native_sunset = -1;

  MempoolV21 no_backend(settings(&chain));
  EXPECT_EQ(error_of(no_backend.add_tx(20, v2)).message(), "murok-native legacy verifier interface is disabled");
  EXPECT_EQ(tx_outcome(error_of(no_backend.add_tx(20, v2))), TxOutcome::own_failure);
  MempoolV21 no_chain(settings(nullptr));
  EXPECT_EQ(error_of(no_chain.add_tx(20, v3)).message(), "nil muroknative chainstate");
  EXPECT_EQ(tx_outcome(error_of(no_chain.add_tx(20, v3))), TxOutcome::own_failure);
  EXPECT_EQ(pool().info().rejected_total, 0u);
  EXPECT_TRUE(log_lines.empty());
}

// While the chain's native state waits for a block's ring payload, every transaction is refused
// as policy (no points for its sender) and leaves no record; once the state is whole the same
// transaction is judged and admitted.
TEST_F(PoolTest, ANativeStateCatchingUpRefusesWithoutARecord) {
  const MurokNativeTxV1 tx = v3_tx({1}, 5000, 100);
  chain.publish_progress({.height = 9, .tip_height = 10, .gap = chainstate::PayloadGap{10, Hash32{0xAA}}});
  const common::Status refused = pool().add_tx(10, tx);
  EXPECT_EQ(error_of(refused).message(), "native state catching up");
  EXPECT_TRUE(error_of(refused).is(kNativeCatchingUpError));
  EXPECT_EQ(tx_outcome(error_of(refused)), TxOutcome::policy);
  EXPECT_EQ(pool().info().rejected_total, 0u);
  chain.publish_progress({.height = 10, .tip_height = 10, .gap = std::nullopt});
  EXPECT_EQ(added(10, tx), "ok");
}

// Offered while catching up, a pooled transaction is still known as pooled, and a refused one
// loses its older record: the refusal it meets then says only that the node cannot judge now, and
// nothing answers the older reason for it (its spending block may have left the chain meanwhile).
TEST_F(PoolTest, CatchingUpIsCheckedAfterTheDuplicateTestAndClearsAnOlderRecord) {
  const MurokNativeTxV1 pooled = v3_tx({1}, 5000, 100);
  ASSERT_EQ(added(10, pooled), "ok");
  on_chain({Hash32{2, 0xEE}}, {});
  const MurokNativeTxV1 refused = v3_tx({2}, 5000, 100);
  ASSERT_EQ(added(10, refused), "key_image_chain_conflict: duplicate murok nullifier/linking tag");

  chain.publish_progress({.height = 9, .tip_height = 10, .gap = chainstate::PayloadGap{10, Hash32{0xAA}}});
  EXPECT_EQ(added(10, pooled), "dup_mempool: already in mempool");
  EXPECT_EQ(added(10, refused), "native state catching up");
  EXPECT_EQ(pool().reject_reason(muroknative::tx_id(refused)), std::nullopt);
}

// After a block: the pooled transaction whose key image the chain now holds leaves the pool with
// the record a fresh offer of it would meet; one whose key image entry cannot be read is kept,
// without a record, since this node cannot judge it now (one read error while a block is settled
// must not take every transaction it touches out of the pool for good).
TEST_F(PoolTest, TheSweepOfChainConflictsKeepsATransactionWhoseKeyImageCannotBeRead) {
  const MurokNativeTxV1 spent = v3_tx({1}, 5000, 100);
  const MurokNativeTxV1 unreadable = v3_tx({2}, 5000, 100);
  const MurokNativeTxV1 open = v3_tx({3}, 5000, 100);
  for (const MurokNativeTxV1* tx : {&spent, &unreadable, &open}) ASSERT_EQ(added(10, *tx), "ok");
  on_chain({spent.vin[0].key_image}, {});
  const common::Bytes key = dbkeys::key_image(unreadable.vin[0].key_image);
  backend->refuse_reads_under(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  log_lines.clear();

  pool().remove_chain_conflicts();
  const std::string conflict = "key_image_chain_conflict: duplicate murok nullifier/linking tag";
  EXPECT_FALSE(pool().has_tx(muroknative::tx_id(spent)));
  EXPECT_EQ(pool().reject_reason(muroknative::tx_id(spent)), conflict);
  for (const MurokNativeTxV1* kept : {&unreadable, &open}) {
    EXPECT_TRUE(pool().has_tx(muroknative::tx_id(*kept)));
    EXPECT_EQ(pool().reject_reason(muroknative::tx_id(*kept)), std::nullopt);
  }
  EXPECT_EQ(log_lines.size(), 1u) << "the conflict's refusal line alone";
}

TEST_F(PoolTest, DuplicateKeepsItsRecordUntilRemoved) {
  const MurokNativeTxV1 tx = v3_tx({1}, 5000, 100);
  const Hash32 txid = muroknative::tx_id(tx);
  ASSERT_EQ(added(0, tx), "ok");
  const common::Status again = pool().add_tx(0, tx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "dup_mempool: already in mempool");
  EXPECT_EQ(tx_outcome(again.error()), TxOutcome::known);
  EXPECT_TRUE(pool().has_tx(txid));
  EXPECT_EQ(pool().reject_reason(txid), "dup_mempool: already in mempool");

  pool().remove_tx(txid);
  EXPECT_FALSE(pool().reject_reason(txid));
  EXPECT_EQ(pool().info().txs, 0u);
  EXPECT_EQ(pool().info().bytes, 0u);
  EXPECT_EQ(pool().info().vweight, 0u);
  // Its key image is free again.
  EXPECT_EQ(added(0, v3_tx({1}, 7000, 60)), "ok");

  // A refused transaction submitted again starts without its old record.
  checks.verdict = [] { return common::fail("no"); };
  const MurokNativeTxV1 refused = v3_tx({3}, 5000, 100);
  EXPECT_EQ(added(0, refused), "verify_murok_artifact: no");
  checks.verdict = [] { return common::Status{}; };
  EXPECT_EQ(added(0, refused), "ok");
  EXPECT_FALSE(pool().reject_reason(muroknative::tx_id(refused)));
}

// One input, ring 64, two outputs, a 300,000-byte artifact: cost 29,571, weight 300,021, so the
// virtual weight is 6,214,221 and at the minimum rate 1,000 the fee must reach it.
TEST_F(PoolTest, FeeRateBoundary) {
  params.min_relay_fee_rate = 1000;
  checks.cost_of = [](const MurokNativeTxV1&) { return 29'571; };
  const MurokNativeTxV1 short_fee = v3_tx({1}, 6'214'220, 300'000);
  ASSERT_EQ(muroknative::serialized_full_length(short_fee), 300'021u);
  EXPECT_EQ(added(0, short_fee), "policy_feerate: insufficient effective feerate");
  const MurokNativeTxV1 enough = v3_tx({1}, 6'214'221, 300'000);
  ASSERT_EQ(added(0, enough), "ok");
  EXPECT_EQ(pool().entry(muroknative::tx_id(enough))->vweight, 6'214'221u);
}

// Fees near 2^63: fee x 1,000 and fee x vweight wrap in 64 bits. Both transactions pay 2^63; the
// one of virtual weight 200,028 pays the lower rate, and a 64-bit comparison would rank it higher.
TEST_F(PoolTest, FeeRatesOfHugeFeesCompareExactly) {
  params.min_relay_fee_rate = 1000;
  params.max_mempool_txs = 1;
  const std::uint64_t fee = std::uint64_t{1} << 63;
  const MurokNativeTxV1 better = v3_tx({1}, fee, 10);  // vweight 200,000 + 27
  const MurokNativeTxV1 worse = v3_tx({2}, fee, 11);   // vweight 200,000 + 28
  ASSERT_EQ(added(0, better), "ok");
  const common::Status evicted = pool().add_tx(0, worse);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message(), "mempool full: evicted");
  EXPECT_EQ(tx_outcome(evicted.error()), TxOutcome::policy);
  EXPECT_TRUE(pool().has_tx(muroknative::tx_id(better)));
  EXPECT_EQ(pool().reject_reason(muroknative::tx_id(worse)), kEvictedRecord);
}

TEST_F(PoolTest, CountCapEvictsTheCheapestNewcomerIncluded) {
  params.max_mempool_txs = 2;
  const MurokNativeTxV1 high = v3_tx({1}, 90'000, 100);
  const MurokNativeTxV1 mid = v3_tx({2}, 50'000, 100);
  const MurokNativeTxV1 low = v3_tx({3}, 10'000, 100);
  const MurokNativeTxV1 better = v3_tx({4}, 70'000, 100);
  ASSERT_EQ(added(0, high), "ok");
  ASSERT_EQ(added(0, mid), "ok");
  EXPECT_EQ(added(0, low), "mempool full: evicted");
  EXPECT_EQ(pool().reject_reason(muroknative::tx_id(low)), kEvictedRecord);
  EXPECT_EQ(added(0, better), "ok");
  EXPECT_FALSE(pool().has_tx(muroknative::tx_id(mid)));
  EXPECT_EQ(pool().reject_reason(muroknative::tx_id(mid)), kEvictedRecord);

  const InfoV21 info = pool().info();
  EXPECT_EQ(info.txs, 2u);
  EXPECT_EQ(info.evicted_total, 2u);
  EXPECT_EQ(pool().admitted_total(), 3u);  // the newcomer evicted at once never joined
  EXPECT_EQ(info.bytes, 2 * muroknative::serialized_full_length(high));
  // The evicted transaction's key image went with it.
  EXPECT_EQ(added(0, v3_tx({2}, 80'000, 90)), "ok");
}

TEST_F(PoolTest, ByteCapEvictsUntilTheTotalFits) {
  params.max_mempool_bytes = 1000;
  ASSERT_EQ(added(0, v3_tx({1}, 9000, 400)), "ok");  // 419 bytes each
  ASSERT_EQ(added(0, v3_tx({2}, 8000, 400)), "ok");
  ASSERT_EQ(added(0, v3_tx({3}, 7000, 400)), "mempool full: evicted");
  EXPECT_EQ(pool().info().bytes, 838u);
}

// The seventeenth large transaction pushes the pool over: the cheapest go first, large or not,
// until sixteen large ones remain.
TEST_F(PoolTest, SeventeenLargeTransactionsLeaveSixteen) {
  const std::size_t large = kLargeTxBytes - 21;  // full serialization exactly 1,000,000 bytes
  ASSERT_EQ(added(0, v3_tx({200}, 1, 100)), "ok");
  for (std::uint8_t i = 0; i < 16; ++i) ASSERT_EQ(added(0, v3_tx({i}, 1'000'000 + i, large, i)), "ok");
  EXPECT_EQ(pool().info().large_murok_txs, 16u);
  EXPECT_EQ(added(0, v3_tx({100}, 5'000'000, large, 100)), "ok");

  const InfoV21 info = pool().info();
  EXPECT_EQ(info.large_murok_txs, 16u);
  EXPECT_EQ(info.txs, 16u);
  EXPECT_EQ(info.evicted_total, 2u);
  EXPECT_FALSE(pool().has_tx(muroknative::tx_id(v3_tx({200}, 1, 100))));
  EXPECT_FALSE(pool().has_tx(muroknative::tx_id(v3_tx({0}, 1'000'000, large, 0))));
}

// Verification runs without the pool's lock: a conflicting transaction admitted meanwhile wins, and
// the one being verified is refused by the repeated conflict test.
TEST_F(PoolTest, ConflictAdmittedDuringVerificationIsCaughtBeforeAdmission) {
  const MurokNativeTxV1 rival = v3_tx({1}, 9000, 60);
  bool raced = false;
  checks.verdict = [&] {
    if (!raced) {
      raced = true;
      EXPECT_EQ(added(0, rival), "ok");
    }
    return common::Status{};
  };
  EXPECT_EQ(added(0, v3_tx({1, 2}, 5000, 100)), "key_image_mempool_conflict: duplicate murok nullifier/linking tag");
  EXPECT_EQ(pool().tx_id_bytes(), std::vector<Hash32>{muroknative::tx_id(rival)});
}

TEST_F(PoolTest, SelectionTakesBestRateFirstAndSkipsWhatDoesNotFit) {
  const MurokNativeTxV1 best = v3_tx({1}, 10'000'000, 5000);  // best rate, too heavy for the first block
  const MurokNativeTxV1 second = v3_tx({2}, 400'000, 100);
  const MurokNativeTxV1 third = v3_tx({3}, 200'000, 100, 1);
  const MurokNativeTxV1 fourth = v3_tx({4}, 100'000, 100, 2);
  for (const auto* tx : {&fourth, &best, &third, &second}) ASSERT_EQ(added(0, *tx), "ok");
  const std::uint32_t small = muroknative::weight(&second);
  EXPECT_EQ(pool().select_for_block_v21(3 * small, 1'000'000),
            (std::vector<MurokNativeTxV1>{second, third, fourth}));
  // The cost budget skips in the same way.
  EXPECT_EQ(pool().select_for_block_v21(1'000'000, 2000), (std::vector<MurokNativeTxV1>{best, second}));
  EXPECT_EQ(pool().info().txs, 4u);
  // More than a block can take: by weight or by cost (1000 each here), the bounds inclusive.
  const std::uint64_t all_weight = pool().info().weight;
  EXPECT_TRUE(pool().exceeds_block(all_weight - 1, 4000));
  EXPECT_TRUE(pool().exceeds_block(all_weight, 3999));
  EXPECT_FALSE(pool().exceeds_block(all_weight, 4000));
}

// What a node shows as waiting counts the ring transfers: the transparent pool admits nothing.
TEST_F(PoolTest, WaitingTransactionsCountTheRingTransfers) {
  const Mempool transparent;
  EXPECT_EQ(waiting_tx_count(transparent, pool()), 0u);
  ASSERT_EQ(added(0, v3_tx({1}, 9000, 100)), "ok");
  ASSERT_EQ(added(0, v3_tx({2}, 9000, 100)), "ok");
  EXPECT_EQ(waiting_tx_count(transparent, pool()), 2u);
}

TEST_F(PoolTest, RejectRecordsAreBounded) {
  max_reject_records = 2;
  checks.verdict = [] { return common::fail("no"); };
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_NE(added(0, v3_tx({i}, 5000, 100)), "ok");
  EXPECT_EQ(pool().info().rejected_total, 2u);
  EXPECT_FALSE(pool().reject_reason(muroknative::tx_id(v3_tx({1}, 5000, 100))));
  EXPECT_TRUE(pool().reject_reason(muroknative::tx_id(v3_tx({3}, 5000, 100))));
}

TEST_F(PoolTest, JsonViewsAndIds) {
  const MurokNativeTxV1 a = v3_tx({1, 2}, 12'345, 100);
  const MurokNativeTxV1 b = v3_tx({3}, 5000, 2000);
  ASSERT_EQ(added(0, a), "ok");
  ASSERT_EQ(added(0, b), "ok");
  const Hash32 id_a = muroknative::tx_id(a);
  const Hash32 id_b = muroknative::tx_id(b);

  EXPECT_EQ(common::to_json(*pool().entry(id_a)),
            fmt::format("{{\"fee\":12345,\"inputs\":2,\"location\":\"mempool_v21\",\"marker\":"
                        "\"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1\",\"outputs\":1,\"raw_tx_bytes\":117,"
                        "\"txid\":\"{}\",\"vweight\":200117,\"weight\":117}}",
                        common::to_hex(id_a)));
  EXPECT_FALSE(pool().entry(Hash32{0x99}));

  EXPECT_EQ(common::to_json(pool().info()),
            "{\"txs\":2,\"bytes\":2136,\"weight\":2136,\"vweight\":402136,\"evicted_total\":0,\"rejected_total\":0,"
            "\"marker\":\"TARVEL_PENDING_TRANSFER_RECONCILE_CR5S=1\","
            "\"diagnostics_marker\":\"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1\","
            "\"cr5t_marker\":\"TARVEL_BUILDCR5T_LARGE_RELAY_STORAGE_COMPACT=1\","
            "\"capacity_policy_marker\":\"TARVEL_MEMPOOL_CAPACITY_POLICY_CR5T=1\","
            "\"compact_storage_policy_marker\":\"TARVEL_COMPACT_PROOF_STORAGE_POLICY_CR5T=1\","
            "\"large_murok_txs\":0,\"max_large_murok_txs\":16,\"default_max_mempool_bytes_cr5t\":67108864}");

  const auto [lo, hi] = std::minmax(id_a, id_b);
  EXPECT_EQ(pool().tx_id_bytes(), (std::vector<Hash32>{lo, hi}));
  EXPECT_EQ(pool().tx_ids(), (std::vector<std::string>{common::to_hex(lo), common::to_hex(hi)}));
  EXPECT_EQ(*pool().get_tx(id_b), b);
  std::vector<MurokNativeTxV1> read;
  EXPECT_TRUE(pool().read_tx(id_b, [&](const MurokNativeTxV1& tx) { read.push_back(tx); }));
  EXPECT_FALSE(pool().read_tx(Hash32{0x99}, [&](const MurokNativeTxV1& tx) { read.push_back(tx); }));
  EXPECT_EQ(read, std::vector{b}) << "read once, in place";
}

// A transfer the shared library generated passes every stage with the real checks, its ring on
// the chain.
TEST(PoolWithConsensusChecks, GeneratedTransferPassesEveryStage) {
  const murokconsensus::testing::GeneratedTransfer& g = murokconsensus::testing::generated();
  auto summary = murokconsensus::precheck_tx_v3({}, g.tx);
  ASSERT_TRUE(summary) << summary.error().message();
  murokconsensus::testing::RingOnChain ring(*summary);
  MempoolV21Config config;
  config.chain_state = &ring.state();
  config.backend = &murokconsensus::cost_model();
  MempoolV21 pool(config);

  const common::Status added = pool.add_tx(0, g.tx);
  ASSERT_TRUE(added) << added.error().message();
  const Hash32 txid = muroknative::tx_id(g.tx);
  const std::optional<EntryView> entry = pool.entry(txid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->raw_tx_bytes, muroknative::serialized_full_length(g.tx));
  EXPECT_EQ(entry->vweight, murokconsensus::cost(g.tx) * 200 + entry->weight);
  EXPECT_EQ(pool.info().large_murok_txs, entry->raw_tx_bytes >= kLargeTxBytes ? 1u : 0u);
  EXPECT_EQ(error_of(pool.add_tx(0, g.tx)).message(), "dup_mempool: already in mempool");
}

TEST(ComputeTxCost, PricesEachVersion) {
  const auto& stub = murokconsensus::cost_model();
  MurokNativeTxV1 legacy;
  legacy.version = 2;
  legacy.vin.emplace_back().ring_refs_gidx = {1, 2, 3};
  legacy.vin.emplace_back().ring_refs_gidx = {4, 5, 6, 7, 8};
  legacy.vout.resize(4);
  // The stub charges n for membership and range, inputs + outputs for balance.
  EXPECT_EQ(compute_tx_cost(&legacy, &stub),
            (TxCost{.murok_membership_proof = 8, .range = 4, .balance = 6, .resolve = 8, .total = 26}));
  EXPECT_EQ(error_of(compute_tx_cost(&legacy, nullptr)).message(),
            "murok-native legacy verifier interface is disabled");

  MurokNativeTxV1 v3;
  v3.version = 3;
  EXPECT_EQ(compute_tx_cost(&v3, nullptr, [](const MurokNativeTxV1&) { return 29'571; }),
            (TxCost{.range = 29'571, .total = 29'571}));
  // An artifact that does not read costs 0, which is refused.
  EXPECT_EQ(error_of(compute_tx_cost(&v3, &stub)).message(), "bad murok cost");
}

}  // namespace
}  // namespace tarvel::mempool
