#include "tarvel/wallet/send/wallet_send.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/send_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using testing::WalletDir;
using common::testing::error_of;

constexpr std::uint64_t kSpendable = 500;
constexpr std::uint64_t kClaimedElsewhere = 600;  // frozen by another build before this one began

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

  SendBuildResult build(std::string_view to) {
    decoy::StaticSelector selector(candidates_, random_);
    const TxBuilder builder{.decoy_selector = &selector, .resolver = &resolver_, .library = library_, .random = &random_};
    return build_murok_native_from_wallet_selected(builder, wallet_.path(), to, 4000, 1000, "memo", {},
                                                   wallet_.options());
  }

  WalletDir wallet_;
  WalletDir receiver_{0x22};
  testing::SplitMixRandom random_;
  testing::MemoryResolver resolver_;
  std::vector<decoy::DecoyRef> candidates_;
  MurokWalletLibrary library_ = testing::succeeding_library(testing::mint_artifact_for_tests());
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

TEST_F(WalletSend, ABuildThatClaimedNothingIsRefusedWithItsTxid) {
  // The claim vanishes while the proof is made (as when an operator clears it): the transfer spends
  // an output the wallet no longer holds for it.
  library_ = testing::succeeding_library(testing::mint_artifact_for_tests(), [this](common::ByteSpan) {
    ASSERT_TRUE(wallet_.open().store->clear_frozen_by_gidx(kSpendable));
  });
  auto built = build(receiver_.address());
  ASSERT_FALSE(built.tx);
  EXPECT_EQ(built.tx.error().message(), "wallet build produced no tracked inputs");
  ASSERT_TRUE(built.txid);
  EXPECT_TRUE(list_ring_wallet_sent_inputs_for_tx(wallet_.path(), *built.txid, wallet_.options())->empty());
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
