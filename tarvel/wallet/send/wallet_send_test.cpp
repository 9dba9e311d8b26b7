#include "tarvel/wallet/send/wallet_send.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/process_identity.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/send_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using testing::WalletDir;
using common::testing::error_of;

constexpr std::uint64_t kSpendable = 500;
constexpr std::uint64_t kClaimedElsewhere = 600;  // frozen by another build before this one began
constexpr std::uint64_t kSecond = 700;            // spendable, for the tests that put it in

// A wallet of one spendable output and one another build holds, a chain of 100 decoys beside them,
// and a library whose every step succeeds unless a test replaces one.
class WalletSend : public ::testing::Test {
 protected:
  WalletSend() {
    for (std::uint64_t g = 0; g < 100; ++g) {
      resolver_.outputs[g].ecdh_info = testing::note_with(common::Bytes(1819, std::uint8_t(g)));
      candidates_.push_back({.gidx = g, .height = g});
    }
    const OwnedOutput own = testing::v3_output(kSpendable, 10'000);
    resolver_.outputs[kSpendable].ecdh_info = testing::note_with(own.murok_raw_commitment);
    wallet_.put({own, testing::v3_output(kClaimedElsewhere, 10'000)});
    wallet_.freeze(kClaimedElsewhere);
  }

  SendBuildResult build(std::string_view to, std::vector<std::uint64_t> selected = {}) {
    return build_with(library_, to, std::move(selected));
  }
  SendBuildResult build_with(const MurokWalletLibrary& library, std::string_view to,
                             std::vector<std::uint64_t> selected = {}) {
    decoy::StaticSelector selector(candidates_, random_);
    const TxBuilder builder{
        .decoy_selector = &selector, .resolver = &resolver_, .library = library, .random = &random_};
    std::vector<OwnedOutput> inputs;
    for (std::uint64_t gidx : selected) inputs.push_back(wallet_.row(gidx));
    return build_murok_native_from_wallet_selected(builder, wallet_.path(), to, 4000, 1000, "memo", inputs,
                                                   wallet_.options());
  }

  // A second spendable output, kSecond.
  void put_second() {
    const OwnedOutput second = testing::v3_output(kSecond, 10'000);
    resolver_.outputs[kSecond].ecdh_info = testing::note_with(second.murok_raw_commitment);
    wallet_.put({second});
  }
  // An earlier send of `gidx` that the node refused for good: its "rejected" entry still tracks the
  // output, whose claim it let go.
  void refused_send_of(std::uint64_t gidx, std::uint8_t id) {
    const Hash32 txid{id, 0x5F};
    SentTransaction entry;
    entry.txid = txid;
    entry.state = kSentStateRejected;
    ASSERT_TRUE(record_sent_murok_native(wallet_.path(), entry, wallet_.options()));
    wallet_.claim_for(txid, {gidx});
    ASSERT_TRUE(clear_ring_wallet_frozen_for_tx(wallet_.path(), txid, wallet_.options()));
  }
  // The journal refresh as merchantd's runtime pass and every wallet command run it: a "rejected"
  // entry asks the node nothing, and a node that does not answer leaves an open one alone.
  void refresh_journal() {
    ASSERT_TRUE(refresh_ring_wallet_tx_statuses(&silent_node_, wallet_.path(), 50, wallet_.options()));
  }
  std::vector<std::uint64_t> tracked(const Hash32& txid) {
    const std::vector<OwnedOutput> inputs =
        list_ring_wallet_sent_inputs_for_tx(wallet_.path(), txid, wallet_.options()).value();
    std::vector<std::uint64_t> gidxs;
    for (const OwnedOutput& input : inputs) gidxs.push_back(input.gidx);
    return gidxs;
  }

  WalletDir wallet_;
  WalletDir receiver_{0x22};
  testing::SplitMixRandom random_;
  testing::MemoryResolver resolver_;
  std::vector<decoy::DecoyRef> candidates_;
  MurokWalletLibrary library_ = testing::succeeding_library(testing::mint_artifact_for_tests());
  const rpcclient::Client silent_node_{"http://127.0.0.1:1", "", 2s};
};

TEST_F(WalletSend, SuccessTracksExactlyTheSpentOutputUnderItsTxid) {
  auto built = build(receiver_.address());
  ASSERT_TRUE(built.tx) << built.tx.error().message();
  ASSERT_TRUE(built.txid);
  EXPECT_EQ(*built.txid, muroknative::tx_id(*built.tx));
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
  auto tracked = list_ring_wallet_sent_inputs_for_tx(wallet_.path(), *built.txid, wallet_.options());
  ASSERT_TRUE(tracked) << tracked.error().message();
  ASSERT_EQ(tracked->size(), 1u);
  EXPECT_EQ((*tracked)[0].gidx, kSpendable);
  EXPECT_EQ((*tracked)[0].amount, 10'000u);
}

TEST_F(WalletSend, AFailedBuildReleasesOnlyWhatItFroze) {
  library_.transfer_proof_gen = [](common::ByteSpan) { return murokffi::Response{{}, {}}; };
  auto built = build(receiver_.address());
  ASSERT_FALSE(built.tx);
  EXPECT_FALSE(built.txid);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kClaimedElsewhere}));

  // Refused before anything is claimed: a receiver that is no ring address.
  auto refused = build("tvlr1notanaddress");
  ASSERT_FALSE(refused.tx);
  EXPECT_EQ(refused.tx.error().message(),
            error_of(addr::decode_ring_address(&testing::mainnet(), "tvlr1notanaddress")).message());
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kClaimedElsewhere}));
}

// The journal refresh that merchantd's runtime pass runs beside every payout meets an old "rejected"
// entry tracking the very output a build chose: the build still tracks it, and it stays frozen.
TEST_F(WalletSend, ABuildThatChoseItsInputsTracksThemThoughARefreshRunsDuringItsProof) {
  refused_send_of(kSpendable, 1);
  library_ =
      testing::succeeding_library(testing::mint_artifact_for_tests(), [this](common::ByteSpan) { refresh_journal(); });
  auto built = build(receiver_.address());
  ASSERT_TRUE(built.tx) << built.tx.error().message();
  EXPECT_EQ(tracked(*built.txid), std::vector<std::uint64_t>{kSpendable});
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
}

// After its proof a build checks that its inputs are still its own: one cleared from outside and
// still free is claimed again; one that another send took meanwhile refuses the build, naming the
// output and its holder, whose claim stays.
TEST_F(WalletSend, ABuildThatChoseItsInputsClaimsAgainWhatWasClearedAndRefusesWhatAnotherSendHolds) {
  const auto clear_spendable = [this] { wallet_.exec_sql("UPDATE outputs SET is_frozen = 0 WHERE gidx = 500"); };
  library_ =
      testing::succeeding_library(testing::mint_artifact_for_tests(), [&](common::ByteSpan) { clear_spendable(); });
  auto built = build(receiver_.address());
  ASSERT_TRUE(built.tx) << built.tx.error().message();
  EXPECT_EQ(tracked(*built.txid), std::vector<std::uint64_t>{kSpendable});
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
  ASSERT_TRUE(clear_ring_wallet_frozen_for_tx(wallet_.path(), *built.txid, wallet_.options()));

  const Hash32 other{0x0D};
  library_ = testing::succeeding_library(testing::mint_artifact_for_tests(2000), [&](common::ByteSpan) {
    clear_spendable();
    wallet_.claim_for(other, {kSpendable});
  });
  auto refused = build(receiver_.address());
  ASSERT_FALSE(refused.tx);
  const FrozenClaim holder = wallet_.open().store->list_frozen_claims().value().front();
  EXPECT_TRUE(error_of(refused.tx).is(kInputClaimLostError));
  EXPECT_EQ(refused.tx.error().message(),
            "wallet build lost its claim on an input: gidx=500 is held by another send (claim " + holder.claim_id +
                ", process " + common::this_process_identity() + ", txid " + common::to_hex(other) + ")");
  ASSERT_TRUE(refused.txid);
  EXPECT_TRUE(tracked(*refused.txid).empty());
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
  ASSERT_TRUE(clear_ring_wallet_frozen_for_tx(wallet_.path(), other, wallet_.options()));
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kClaimedElsewhere}));
}

// A pending send whose input an older refused send also tracks keeps its own claim through every
// journal refresh, and the wallet's next send picks another output.
TEST_F(WalletSend, APendingSendKeepsItsOwnClaimThroughRefreshesOfAnOlderRefusedOne) {
  put_second();
  refused_send_of(kSpendable, 1);
  auto payout = build(receiver_.address(), {kSpendable});
  ASSERT_TRUE(payout.tx) << payout.tx.error().message();
  SentTransaction entry;
  entry.txid = *payout.txid;
  entry.state = kSentStatePending;
  ASSERT_TRUE(record_sent_murok_native(wallet_.path(), entry, wallet_.options()));

  for (int pass = 0; pass < 3; ++pass) refresh_journal();
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
  library_ = testing::succeeding_library(testing::mint_artifact_for_tests(2000));
  auto next = build(receiver_.address());
  ASSERT_TRUE(next.tx) << next.tx.error().message();
  EXPECT_EQ(tracked(*next.txid), std::vector<std::uint64_t>{kSecond});
}

// A fee quote builds trial transactions beside a payout's build and lets them go: the payout tracks
// exactly the input it claimed (what merchantd reserves), and no release of the quote's, after its
// build or on its failure, frees the payout's claim.
TEST_F(WalletSend, AQuoteBesideAPayoutLeavesThePayoutItsOwnClaim) {
  put_second();
  const wallet::WalletRef ref{.dir = wallet_.path(), .options = wallet_.options()};
  const MurokWalletLibrary quote_library = testing::succeeding_library(testing::mint_artifact_for_tests(2000));

  // The quote claims its trial input while the payout's proof runs, and lets it go afterwards.
  std::optional<SendBuildResult> trial;
  library_ = testing::succeeding_library(testing::mint_artifact_for_tests(), [&](common::ByteSpan) {
    if (!trial) trial = build_with(quote_library, receiver_.address(), {kSecond});
  });
  auto payout = build(receiver_.address(), {kSpendable});
  ASSERT_TRUE(payout.tx) << payout.tx.error().message();
  ASSERT_TRUE(trial && trial->tx) << (trial ? trial->tx.error().message() : "no trial build");
  EXPECT_EQ(tracked(*payout.txid), std::vector<std::uint64_t>{kSpendable});
  BuildHold(WalletBuilds::rpc(), ref, trial->txid).release();
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
  ASSERT_TRUE(clear_ring_wallet_frozen_for_tx(wallet_.path(), *payout.txid, wallet_.options()));

  // The payout claims its input while the quote's proof runs; then the quote's build fails.
  std::optional<SendBuildResult> second_payout;
  MurokWalletLibrary failing_quote =
      testing::succeeding_library(testing::mint_artifact_for_tests(2000), [&](common::ByteSpan) {
        library_ = testing::succeeding_library(testing::mint_artifact_for_tests(3000));
        if (!second_payout) second_payout = build(receiver_.address(), {kSpendable});
      });
  failing_quote.verify_tx_v3 = [](murokconsensus::CommitmentResolver*, murokconsensus::ConsensusLimits,
                                  const MurokNativeTxV1&) { return common::Status(common::fail("trial refused")); };
  ASSERT_FALSE(build_with(failing_quote, receiver_.address(), {kSecond}).tx);
  ASSERT_TRUE(second_payout && second_payout->tx) << (second_payout ? second_payout->tx.error().message() : "none");
  EXPECT_EQ(tracked(*second_payout->txid), std::vector<std::uint64_t>{kSpendable});
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kSpendable, kClaimedElsewhere}));
}

TEST_F(WalletSend, ADamagedDilithiumKeyIsRefusedBeforeAnythingIsClaimed) {
  const std::string valid(2 * kDilithium2PrivateKeyBytes, 'a');
  for (const std::string& key : {valid.substr(2), valid + "aa", "zz" + valid.substr(2), std::string()}) {
    OpenedWallet opened = wallet_.open();
    opened.config.pqc_priv_hex = common::SecretBytes(common::as_bytes(key));
    ASSERT_TRUE(save_ring_wallet(wallet_.path() / kWalletFileName, &opened.config, wallet_.options()));
    auto built = build(receiver_.address());
    ASSERT_FALSE(built.tx);
    EXPECT_EQ(built.tx.error().message(), "bad dilithium2 private key") << key.size();
    EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kClaimedElsewhere}));
  }
}

TEST_F(WalletSend, TheChainAndNodeFormsCheckTheirSourceAndReleaseOnFailure) {
  EXPECT_EQ(
      error_of(
          build_murok_native_from_wallet_chain_with_memo(nullptr, wallet_.path(), receiver_.address(), 1, 1, "").tx)
          .message(),
      "nil chain");
  EXPECT_EQ(
      error_of(build_murok_native_from_wallet_rpc_with_memo(nullptr, wallet_.path(), receiver_.address(), 1, 1, "").tx)
          .message(),
      "nil rpc client");
  EXPECT_EQ(error_of(build_murok_native_from_wallet_rpc_with_memo_selected(nullptr, wallet_.path(), receiver_.address(),
                                                                           1, 1, "", {})
                         .tx)
                .message(),
            "nil rpc client");

  // Decoys from an empty local chain, and from a node that does not answer: the build fails after
  // claiming its input, and releases it.
  common::testing::TempDir chain_dir;
  store::DB db = store::testing::open_test_store(chain_dir.path());
  auto chain = chain::Chain::open(db, chain::testing::easy_params());
  ASSERT_TRUE(chain) << chain.error().message();
  auto local = build_murok_native_from_wallet_chain_with_memo(chain->get(), wallet_.path(), receiver_.address(), 4000,
                                                              1000, "", wallet_.options());
  ASSERT_FALSE(local.tx);
  EXPECT_NE(local.tx.error().message().find("insufficient decoys"), std::string::npos) << local.tx.error().message();
  const rpcclient::Client silent("http://127.0.0.1:1", "", 2s);
  auto remote = build_murok_native_from_wallet_rpc_with_memo(&silent, wallet_.path(), receiver_.address(), 4000, 1000,
                                                             "", wallet_.options());
  ASSERT_FALSE(remote.tx);
  for (const auto* result : {&local, &remote}) EXPECT_FALSE(result->txid);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{kClaimedElsewhere}));
}

}  // namespace
}  // namespace tarvel::wallet
