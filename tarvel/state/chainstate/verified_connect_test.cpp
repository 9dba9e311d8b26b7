// connect_block_verified_with_policy: every consensus check of a block's native transactions, in
// order, before the key images are checked and anything is written.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/murokconsensus/backend_test_support.h"
#include "tarvel/state/murokconsensus/native_tx_test_support.h"
#include "tarvel/state/murokconsensus/generated_transfer_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chainstate {
namespace {

namespace t = muroknative::testing;
namespace mc = murokconsensus;
using muroknative::MurokNativeTxV1;

// The two fees are 1000 each, the amount the fake artifacts declare, so 5000002000 is 5000000000
// of subsidy plus 2000.
constexpr std::uint64_t kMintBound = 5000002000;  // subsidy plus the fees of two transfers
constexpr std::uint32_t kHeight = 5;
constexpr std::uint32_t kRingSeed = 1;
constexpr std::uint32_t kSpentTag = 900077;  // the linking tag whose key image the chain already holds

// Gives each block in a test a hash of one repeated byte, so that blocks are told apart by their
// fill.
Hash32 filled(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

// The key image follows the tag and not the number of outputs: two transfers with one tag but 2
// and 3 outputs are different transactions spending the same image. Another ring seed gives a ring
// that SetUp did not put on the chain.
MurokNativeTxV1 transfer(std::uint32_t tag, std::uint32_t outputs = 2, std::uint32_t ring_seed = kRingSeed) {
  return mc::testing::fake_transfer(tag, outputs, ring_seed);
}

// Outputs carrying every member of a ring, as earlier blocks would have created them.
MurokNativeTxV1 ring_outputs(const MurokNativeTxV1& spender) {
  MurokNativeTxV1 outputs;
  outputs.version = 3;
  auto summary = muroknative::parse_murok_artifact_summary(spender.range_proof);
  EXPECT_TRUE(summary);
  // EXPECT with an early return stands in for ASSERT, which can only be used in functions
  // returning void. Only the first ring is read, so a spender with several inputs would need more
  // outputs than this creates.
  if (!summary) return outputs;
  for (const Hash32& member : summary->ring_commitment_hashes.at(0)) outputs.vout.emplace_back().commitment = member;
  return outputs;
}

// Everything one call takes; rows alter it.
struct Call {
  std::vector<MurokNativeTxV1> txs;
  std::uint64_t mint_bound = kMintBound;
  // Left empty, which makes the call run under the default limits;
  // LimitsWithoutMaxInputsAreReplacedWhole covers that rule.
  mc::ConsensusLimits limits;
  mc::MurokMigrationPolicy policy{kHeight, true, false};
  // Only run() hands this to the fake library. A test that calls connect() directly must set the
  // library's answer itself.
  common::Bytes verifier_answer = mc::testing::FakeLibrary::accepted();
  Hash32 block = filled(0x05);
};

class VerifiedConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One ring serves every transfer made with kRingSeed, so the outputs of transfer(1)'s ring are
    // enough for all of them. The second transaction is there to leave its key image in the set.
    const MurokNativeTxV1 earlier[] = {ring_outputs(transfer(1)), transfer(kSpentTag)};
    ASSERT_TRUE(state_.connect_block(1, earlier, filled(0x01)));
    // Runs after the block is connected, so that the outputs just stored are there to be indexed
    // by commitment.
    ASSERT_TRUE(state_.outputs().ensure_commitment_index());
  }

  // A coinbase mint of the bound and two transfers spending from the ring on chain.
  static Call good_block() {
    Call call;
    // The order matters to the rows that alter this block: the mint must be tx[0], and tx[1] and
    // tx[2] are the transfers whose position shows up in the error texts.
    call.txs = {mc::testing::mint_tx(mc::testing::mint_parts(kMintBound).build()), transfer(900001),
                transfer(900002)};
    return call;
  }

  // A back end of its own for each call, so that no call is answered from another's verdicts; one
  // thread unless asked, so that the artifacts verified are those of the loop from the front.
  common::Status run(const Call& call, unsigned threads = 1) {
    fake_.verify_answer = {call.verifier_answer, {}};
    // The fake library lives as long as the fixture, so the count is cleared to make it that of
    // this call alone.
    fake_.verify_calls = 0;
    mc::MurokConsensusBackend verifier(fake_.library());
    verifier.set_verify_threads(threads);
    return connect(call, verifier);
  }

  common::Status connect(const Call& call, mc::MurokConsensusBackend& verifier) {
    return state_.connect_block_verified_with_policy(kHeight, call.txs, verifier, call.mint_bound, call.block,
                                                     call.limits, call.policy);
  }

  // Dereferences the lookup's result without a check, so it is for stores that can be read and
  // transactions with at least one input.
  bool key_image_recorded(const MurokNativeTxV1& tx) { return *state_.key_images().has(tx.vin.at(0).key_image); }

  common::testing::TempDir dir_;
  // Members are built in this order and destroyed in reverse: the state goes before the store it
  // works on, and the store before the directory holding its files.
  store::DB db_ = store::testing::open_test_store(dir_.path(), "filekv");
  MurokNativeChainState state_{db_};
  mc::testing::FakeLibrary fake_;
};

TEST_F(VerifiedConnectTest, VerifiedBlockIsConnectedWithItsMint) {
  const Call call = good_block();
  // Output indexes start at zero, so the count before the block is also the index its first output
  // will get, which is the mint's.
  const std::uint64_t count_before = *state_.outputs().out_count();
  ASSERT_TRUE(run(call));
  EXPECT_EQ(fake_.verify_calls.load(), 2);  // the mint carries no proof for the verifier
  EXPECT_TRUE(key_image_recorded(call.txs[1]));
  EXPECT_TRUE(key_image_recorded(call.txs[2]));
  // One output from the mint and two from each transfer: 1 + 2 + 2 = 5.
  EXPECT_EQ(*state_.outputs().out_count(), count_before + 5);
  auto minted = state_.get_output_by_gidx(count_before);
  // Two layers are tested: the read succeeded, and an output exists at that index.
  ASSERT_TRUE(minted && *minted);
  EXPECT_EQ(**minted, call.txs[0].vout[0]);
}

TEST_F(VerifiedConnectTest, EachRefusalNamesItsTransactionAndWritesNothing) {
  struct Row {
    std::string name;
    std::function<void(Call&)> alter;
    std::string text;
    // The sentinel the error must match, or null where the row checks the text alone.
    const common::Sentinel* cause;
    int verify_calls;  // artifacts verified before the refusal
  };
  // The call counts show the order of checks. Each transfer goes through all its checks, proof
  // included, before the next one starts, so a refusal of tx[1] ahead of its proof leaves 0 calls
  // and one of tx[2] leaves 1. Key images come after the whole loop, which makes 2. The mint never
  // adds a call.
  const std::vector<Row> rows = {
      {"v3 not active yet", [](Call& c) { c.policy.v3_active = false; },
       "murok migration tx[1]: murok v3 transfer not active: height=5", &mc::kV3NotActiveError, 0},
      {"mint above its bound", [](Call& c) { c.mint_bound -= 1; },
       "murok coinbase tx[0]: murok coinbase mint amount mismatch", nullptr, 0},
      {"version 2 where the policy still allows it",
       [](Call& c) {
         // Allowing version 2 in the policy shows that the flag does not let it through here. The
         // one call counted is tx[1], verified before tx[2] is looked at.
         c.policy.legacy_v2_allowed = true;
         c.txs[2].version = 2;
       },
       "deprecated privacy transaction version disabled; murok-native v3 is required: tx[2] version=2",
       &mc::kDeprecatedVersionError, 1},
      {"mint anywhere but first", [](Call& c) { std::swap(c.txs[0], c.txs[1]); },
       "murok precheck tx[1]: murok tx needs at least one input and one output", nullptr, 1},
      {"precheck", [](Call& c) { c.txs[1].fee = 999; },
       "murok precheck tx[1]: murok fee mismatch: tx=999 artifact=1000", nullptr, 0},
      {"ring member not on chain", [](Call& c) { c.txs[2] = transfer(900002, 2, kRingSeed + 1); },
       "murok ring members tx[2]: murok ring member commitment missing from output set: input=0 member=0",
       &mc::kRingMemberMissingError, 1},
      {"artifact refused", [](Call& c) { c.verifier_answer = t::Message().varint(1, 1).take(); },
       R"(murok artifact tx[1]: murok verifier rejected artifact: status=1 valid=false message="invalid murok artifact")",
       nullptr, 1},
      {"same key image twice, found after every artifact is verified",
       [](Call& c) { c.txs[2] = transfer(900001, 3); }, "duplicate murok nullifier/linking tag", nullptr, 2},
      {"spent key image is checked after the later transactions",
       [](Call& c) {
         // This transfer's key image is already on the chain, yet the expected refusal is that of
         // tx[2]'s ring: a spent image in tx[1] does not stop the loop.
         c.txs[1] = transfer(kSpentTag);
         c.txs[2] = transfer(900002, 2, kRingSeed + 1);
       },
       "murok ring members tx[2]: murok ring member commitment missing from output set: input=0 member=0",
       &mc::kRingMemberMissingError, 1},
      {"spent key image", [](Call& c) { c.txs[2] = transfer(kSpentTag, 3); }, "duplicate murok nullifier/linking tag",
       nullptr, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Call call = good_block();
    row.alter(call);
    // Taken afresh for each row and compared after the refusal. As a refused block leaves the
    // store as it was, all rows can run against the state SetUp built.
    const store::testing::StoreImage before = store::testing::store_image(db_);
    const common::Status refused = run(call);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), row.text);
    if (row.cause != nullptr) {
      EXPECT_TRUE(refused.error().is(*row.cause));
    }
    EXPECT_EQ(fake_.verify_calls.load(), row.verify_calls);
    EXPECT_EQ(store::testing::store_image(db_), before);
  }
}

// Success becomes an empty text, so accepted and refused calls can be compared in the same way.
std::string error_text(const common::Status& status) { return status ? std::string() : status.error().message(); }

// Recognises a transfer's request by finding its proof bytes inside it, without parsing the
// request. The artifact must not be empty, since an empty sequence is found in any request that
// has bytes.
bool holds(common::ByteSpan request, const common::Bytes& artifact) {
  return std::search(request.begin(), request.end(), artifact.begin(), artifact.end()) != request.end();
}

// Four transfers of which the second and the fourth fail, each a different check: whatever the
// threads, and whichever refusal the threads find first, the block gets the loop's refusal.
TEST_F(VerifiedConnectTest, ParallelVerificationRefusesWithTheSerialText) {
  // Stops just before the quoted message, which each row adds. Status 13 is what the refusal built
  // below carries in field 1.
  constexpr char kRejected[] = "murok verifier rejected artifact: status=13 valid=false message=";
  struct Row {
    std::string name;
    std::function<void(Call&)> alter;  // on top of refusing the proofs of tx[1] and tx[3]
    // Tells the second's refusal whether to wait for the fourth's. It is false where the fourth is
    // stopped by its precheck, or where the second is refused before its proof is asked about,
    // because no wait is needed then.
    bool fourth_reaches_library;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"both proofs refused", [](Call&) {}, true, fmt::format(R"(murok artifact tx[1]: {}"second")", kRejected)},
      {"proof, then precheck", [](Call& c) { c.txs[3].fee = 999; }, false,
       fmt::format(R"(murok artifact tx[1]: {}"second")", kRejected)},
      {"ring member, then proof", [](Call& c) { c.txs[1] = transfer(900011, 2, kRingSeed + 1); }, false,
       "murok ring members tx[1]: murok ring member commitment missing from output set: input=0 member=0"},
      {"precheck before the same transaction's proof", [](Call& c) { c.txs[1].fee = 999; }, false,
       "murok precheck tx[1]: murok fee mismatch: tx=999 artifact=1000"},
  };
  for (const Row& row : rows) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(row.name + " threads=" + std::to_string(threads));
      Call call;
      call.txs = {transfer(900010), transfer(900011), transfer(900012), transfer(900013)};
      // Copied before the row alters the block, so the two proofs to refuse stay those of the
      // original transfers even when a row replaces tx[1].
      const common::Bytes second = call.txs[1].range_proof, fourth = call.txs[3].range_proof;
      row.alter(call);
      // With threads, the second's refusal waits until the fourth's was given, so that the fourth
      // is found first. (The wait's limit only bounds a failure.)
      std::mutex mutex;
      std::condition_variable changed;
      bool fourth_answered = false;
      fake_.answer = [&](common::ByteSpan request) {
        auto refusal = [](const char* message) {
          return murokffi::Response{t::Message().varint(1, 13).bytes(2, common::as_bytes(message)).take(), {}};
        };
        // The flag is set under the mutex that the waiting thread holds while testing it, so the
        // wake-up cannot be missed.
        if (holds(request, fourth)) {
          std::lock_guard lock(mutex);
          fourth_answered = true;
          changed.notify_all();
          return refusal("fourth");
        }
        if (holds(request, second)) {
          std::unique_lock lock(mutex);
          // A single thread reaches the second before the fourth and would be waiting for itself,
          // hence the test on threads. Waiting releases the mutex, so the fourth can get in, and
          // if it has already answered the predicate ends the wait at once.
          if (threads > 1 && row.fourth_reaches_library) changed.wait_for(lock, std::chrono::minutes(1), [&] { return fourth_answered; });
          return refusal("second");
        }
        return murokffi::Response{mc::testing::FakeLibrary::accepted(), {}};
      };
      const store::testing::StoreImage before = store::testing::store_image(db_);
      const common::Status refused = run(call, threads);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), row.text);
      EXPECT_EQ(store::testing::store_image(db_), before);
      // The answer refers to locals of this iteration, such as the mutex and the flag, so it is
      // removed before they go out of scope.
      fake_.answer = nullptr;
    }
  }
}

// A transfer whose proof was verified (as the memory pool does on admission) connects without a
// second verification; the checks around the proof still run.
TEST_F(VerifiedConnectTest, VerifiedProofIsNotVerifiedAgainAtConnect) {
  mc::MurokConsensusBackend verifier(fake_.library());
  fake_.verify_answer = {mc::testing::FakeLibrary::accepted(), {}};
  const MurokNativeTxV1 a = transfer(900021), b = transfer(900022), off_chain_ring = transfer(900023, 2, kRingSeed + 1);
  // Asks the back end directly, outside any block, so that it knows all three verdicts before the
  // first connect. This includes the transfer whose ring is not on the chain: its proof is good by
  // itself.
  for (const MurokNativeTxV1* tx : {&a, &b, &off_chain_ring}) {
    auto summary = muroknative::parse_murok_artifact_summary(tx->range_proof);
    ASSERT_TRUE(summary);
    ASSERT_TRUE(verifier.verify_artifact(tx->range_proof, *summary));
  }
  fake_.verify_calls = 0;
  fake_.verify_answer = {t::Message().varint(1, 1).take(), {}};  // the library would refuse them all now

  // One back end serves all the calls below, through connect() and not run(), which would build a
  // new one without the verdicts.
  Call call;
  call.txs = {a, off_chain_ring};
  EXPECT_EQ(error_text(connect(call, verifier)),
            "murok ring members tx[1]: murok ring member commitment missing from output set: input=0 member=0");
  // The refused attempt wrote nothing, so transfer a can be offered again without its key image
  // counting as spent.
  call.txs = {a, b};
  call.policy.v3_active = false;
  EXPECT_EQ(error_text(connect(call, verifier)), "murok migration tx[0]: murok v3 transfer not active: height=5");
  call.policy.v3_active = true;
  // Changes the transaction but not its proof. The verdict still stands, and the refusal comes
  // from comparing the fee of 999 with the 1000 in the artifact.
  call.txs[0].fee = 999;
  EXPECT_EQ(error_text(connect(call, verifier)), "murok precheck tx[0]: murok fee mismatch: tx=999 artifact=1000");
  call.txs[0].fee = a.fee;
  EXPECT_EQ(error_text(connect(call, verifier)), "");
  EXPECT_TRUE(key_image_recorded(b));
  EXPECT_EQ(fake_.verify_calls.load(), 0);
}

TEST_F(VerifiedConnectTest, LimitsWithoutMaxInputsAreReplacedWhole) {
  // 8 MiB, as 8 x 1,048,576 = 8,388,608.
  constexpr std::uint64_t kDefaultArtifactBytes = 8'388'608;
  struct Row {
    mc::ConsensusLimits limits;
    std::uint32_t outputs;
    std::string text;  // empty: connected
  };
  // The rows come in pairs. With a first field of 0 the other fields are ignored too: an output
  // limit of 1 lets 2 outputs through and an artifact limit of 1 byte has no effect, because the
  // defaults apply. With 16 there, the same values are enforced.
  const Row rows[] = {
      {{}, 16, ""},
      {{}, 17, "murok precheck tx[0]: too many murok outputs"},
      {{0, 1, 64, 64, kDefaultArtifactBytes}, 2, ""},
      {{16, 1, 64, 64, kDefaultArtifactBytes}, 2, "murok precheck tx[0]: too many murok outputs"},
      {{0, 16, 64, 64, 1}, 2, ""},
      {{16, 16, 64, 64, 1}, 2, "murok precheck tx[0]: murok artifact too large"},
  };
  std::uint8_t tag = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " outputs=" + std::to_string(row.outputs));
    Call call;
    // Connected rows stay on the chain, so each row needs its own key image: the tags run 910100,
    // 910200 and so on. The increment here also feeds the block hash below, 0x11 for the first
    // row.
    call.txs = {transfer(910000 + 100 * ++tag, row.outputs)};
    call.limits = row.limits;
    call.block = filled(0x10 + tag);
    const common::Status connected = run(call);
    EXPECT_EQ(connected ? std::string() : connected.error().message(), row.text);
  }
  EXPECT_EQ(mc::kDefaultConsensusLimits, (mc::ConsensusLimits{16, 16, 64, 64, kDefaultArtifactBytes}));
}

TEST(VerifiedConnectWithTheLibrary, GeneratedTransferIsVerifiedAndConnected) {
  const mc::testing::GeneratedTransfer& generated = mc::testing::generated();
  auto summary = muroknative::parse_murok_artifact_summary(generated.artifact);
  ASSERT_TRUE(summary) << summary.error().message();
  mc::testing::RingOnChain chain(*summary);
  // Uses the process's real back end in place of the fake, with a generated proof. The block has
  // no mint, so its mint bound is 0.
  const mc::MurokMigrationPolicy policy{2, true, false};
  ASSERT_TRUE(chain.state().connect_block_verified_with_policy(2, std::span(&generated.tx, 1),
                                                               mc::process_murok_consensus_backend(), 0,
                                                               filled(0x02), {}, policy));
  EXPECT_TRUE(*chain.state().key_images().has(generated.tx.vin.at(0).key_image));
}

}  // namespace
}  // namespace tarvel::chainstate
