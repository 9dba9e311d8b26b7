/*
 * Checks decoy selection and lookup by global index against a chain opened on a temporary store.
 * The fixture connects transactions straight to the ring state and keeps their ids in global-index
 * order, so the tests can compare what OutsetSelector and ChainResolver read with what was
 * written. Shortfall, missing-chain and unreadable-count errors are checked by their exact text.
 */
#include "tarvel/wallet/send/chain_lookup.h"

#include <gtest/gtest.h>

#include <set>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/wallet/decoy/decoy_test_support.h"

namespace tarvel::wallet {
namespace {

using decoy::testing::SplitMixRandom;
using common::testing::error_of;

// A random source that counts the bytes it hands out.
class CountingDraws final : public common::RandomSource {
 public:
  // Counts before delegating, so a total of zero means that no randomness was asked for.
  void fill(std::span<std::uint8_t> out) override {
    drawn += out.size();
    inner.fill(out);
  }
  SplitMixRandom inner{5};
  std::size_t drawn = 0;
};

// A chain without blocks (tip 0, so the age mixture accepts every height) whose output set holds
// `outputs` outputs, one transaction of them per height 1, 2, ...
class ChainOutputs : public ::testing::Test {
 protected:
  // With one output per height, global index g lies at height g + 1 and its txid is txids_[g]. The
  // ecdh and block hash bytes keep only the low 8 bits of the height, so they are distinct for up
  // to 255 outputs.
  void connect_outputs(std::uint32_t outputs) {
    for (std::uint32_t height = 1; height <= outputs; ++height) {
      muroknative::MurokNativeTxV1 tx;
      tx.version = 3;
      tx.lock_time = height;  // a distinct txid per output
      tx.vout.emplace_back().ecdh_info = {0xEC, std::uint8_t(height)};
      ASSERT_TRUE(chain_->ring_state().connect_block(height, std::span(&tx, 1), muroknative::Hash32{std::uint8_t(height)}));
      txids_.push_back(muroknative::tx_id(tx));
    }
  }

  // Declaration order matters: the store opens in the directory and the chain on the store, and
  // they are destroyed in reverse.
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  std::unique_ptr<chain::Chain> chain_ = *chain::Chain::open(db_, chain::testing::easy_params());
  std::vector<muroknative::Hash32> txids_;
};

TEST_F(ChainOutputs, DecoysComeFromTheWholeSetWithTheirTxidAndHeight) {
  connect_outputs(10);
  SplitMixRandom random;
  OutsetSelector selector(chain_.get(), random);
  // Drops both ends and one index in the middle; 10 - 3 leaves exactly the 7 asked for, so the
  // result is fully determined whatever the draw order.
  const std::vector<std::uint64_t> exclude{0, 4, 9};
  auto decoys = selector.select_decoys(7, exclude);
  ASSERT_TRUE(decoys) << decoys.error().message();
  std::set<std::uint64_t> gidxs;
  for (const decoy::DecoyRef& d : *decoys) {
    gidxs.insert(d.gidx);
    EXPECT_EQ(d.txid, txids_.at(d.gidx));
    EXPECT_EQ(d.height, d.gidx + 1);
  }
  // A repeated pick among the seven would leave this set short.
  EXPECT_EQ(gidxs, (std::set<std::uint64_t>{1, 2, 3, 5, 6, 7, 8}));
}

TEST_F(ChainOutputs, ShortfallsAndAbsentState) {
  SplitMixRandom random;
  OutsetSelector empty(chain_.get(), random);
  auto none = empty.select_decoys(1, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "insufficient decoys");
  EXPECT_TRUE(none.error().is(decoy::kInsufficientDecoysError));

  // 10 outputs, 3 excluded, 63 asked: the budget runs out with the 7 others chosen. Merchant code
  // parses this text, so it is pinned whole.
  connect_outputs(10);
  const std::vector<std::uint64_t> exclude{0, 4, 9};
  // The budget is 768 * 63 = 48384 draws over 10 outputs, ample to meet all seven that are
  // allowed.
  auto short_of = OutsetSelector(chain_.get(), random).select_decoys(63, exclude);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().message(),
            "insufficient decoys: need=63 have=7 total_outputs=10 model=full-network-csprng-age-mixture-v1 "
            "marker=TARVEL_FULL_NETWORK_ANON_SET_DECOY_CR5F=1");
  EXPECT_TRUE(short_of.error().is(decoy::kInsufficientDecoysError));

  EXPECT_EQ(error_of(OutsetSelector(nullptr).select_decoys(1, {})).message(), "muroknative chainstate unavailable");
  EXPECT_EQ(error_of(ChainResolver(nullptr).get_output_by_gidx(0)).message(), "muroknative chainstate unavailable");
}

TEST_F(ChainOutputs, NoDecoysAskedReadsNothing) {
  // An output count that cannot be read: any read would fail.
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kOutCountKey), common::Bytes{1, 2, 3}));
  CountingDraws random;
  OutsetSelector selector(chain_.get(), random);
  // Zero and negative counts return before the output count is read.
  for (std::int64_t count : {0, -1}) {
    auto decoys = selector.select_decoys(count, {});
    ASSERT_TRUE(decoys) << decoys.error().message();
    EXPECT_TRUE(decoys->empty());
  }
  EXPECT_EQ(random.drawn, 0u);
  // Asking for one decoy does read the damaged count, which shows that the empty results above
  // came without that read.
  EXPECT_EQ(error_of(selector.select_decoys(1, {})).message(), "bad outcount encoding");
}

TEST_F(ChainOutputs, ResolverReadsRingMembersByGidx) {
  connect_outputs(2);
  ChainResolver resolver(chain_.get());
  // Index 1 is the second output, made at height 2, hence the trailing 2 in its ecdh bytes.
  auto found = resolver.get_output_by_gidx(1);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ecdh_info, (common::Bytes{0xEC, 2}));
  // One past the last index is a successful read of nothing, not an error.
  auto absent = resolver.get_output_by_gidx(2);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace tarvel::wallet
