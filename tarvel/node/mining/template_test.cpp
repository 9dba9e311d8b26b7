#include "tarvel/node/mining/template.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::mining {
namespace {

using mempool::testing::v3_tx;
using common::testing::error_of;

class Template : public ::testing::Test, protected rpc::testing::NodeHarness {
 protected:
  Template() {
    // Distinct costs, so the cost total shows which entries were summed.
    checks_.cost_of = [](const muroknative::MurokNativeTxV1& tx) -> std::uint64_t { return tx.fee == 90'000 ? 700 : 300; };
  }
  TemplateV21 build(std::uint32_t max_weight, std::uint64_t max_cost = 1'000'000) {
    auto built =
        build_template_v21(chain_->read(), chain_->ring_state().key_images(), pool_.get(), max_weight, max_cost);
    EXPECT_TRUE(built) << built.error().message();
    return built.value_or(TemplateV21{});
  }
};

TEST_F(Template, EmptyPoolGivesNothing) {
  const TemplateV21 empty = build(4'000'000);
  EXPECT_TRUE(empty.txs.empty());
  EXPECT_EQ(empty.total_fee, 0u);
  EXPECT_EQ(empty.total_weight, 0u);
  EXPECT_EQ(empty.total_cost, 0u);
  EXPECT_EQ(error_of(build_template_v21(chain_->read(), chain_->ring_state().key_images(), nullptr, 1, 1)).message(),
            "nil mempool");
}

TEST_F(Template, TakesWhatFitsAndSumsThePoolsRecords) {
  const auto heavy = v3_tx({1}, 90'000, 3000, 1);  // the better fee rate
  const auto light = v3_tx({2}, 1'000, 100, 2);
  ASSERT_TRUE(pool_->add_tx(0, heavy));
  ASSERT_TRUE(pool_->add_tx(0, light));
  const std::uint32_t heavy_weight = muroknative::weight(&heavy), light_weight = muroknative::weight(&light);

  const TemplateV21 both = build(4'000'000);
  ASSERT_EQ(both.txs.size(), 2u);
  EXPECT_EQ(both.txs[0], heavy);
  EXPECT_EQ(both.total_fee, 91'000u);
  EXPECT_EQ(both.total_weight, heavy_weight + light_weight);
  EXPECT_EQ(both.total_cost, 1000u);

  // The heavy entry does not fit and is skipped; the lighter one behind it is still taken.
  const TemplateV21 light_only = build(heavy_weight - 1);
  ASSERT_EQ(light_only.txs.size(), 1u);
  EXPECT_EQ(light_only.txs[0], light);
  EXPECT_EQ(light_only.total_fee, 1'000u);
  EXPECT_EQ(light_only.total_weight, light_weight);
  EXPECT_EQ(light_only.total_cost, 300u);

  EXPECT_TRUE(build(light_weight - 1).txs.empty());  // every entry too heavy
  EXPECT_EQ(pool_->info().txs, 2u);                 // nothing left the pool
}

// A pooled transaction whose key image the chain already holds (its block was applied and the pool
// not told) would have the block refused: the template leaves it out, and it takes no room, so the
// transaction behind it that the room holds only without it is taken. The pool keeps both.
TEST_F(Template, LeavesOutWhatSpendsAKeyImageTheChainHolds) {
  const auto spent = v3_tx({1}, 90'000, 3000, 1);  // the better fee rate
  const auto open = v3_tx({2}, 1'000, 100, 2);
  ASSERT_TRUE(pool_->add_tx(0, spent));
  ASSERT_TRUE(pool_->add_tx(0, open));
  const std::uint32_t spent_weight = muroknative::weight(&spent);
  ASSERT_EQ(build(spent_weight).txs, std::vector<muroknative::MurokNativeTxV1>{spent});  // the room for it alone

  ASSERT_TRUE(db_.put(dbkeys::key_image(spent.vin[0].key_image), common::Bytes{0x05}));
  const TemplateV21 built = build(spent_weight);
  EXPECT_EQ(built.txs, std::vector<muroknative::MurokNativeTxV1>{open});
  EXPECT_EQ(built.total_fee, 1'000u);
  EXPECT_EQ(built.total_weight, muroknative::weight(&open));
  EXPECT_EQ(built.total_cost, 300u);
  EXPECT_EQ(pool_->info().txs, 2u);
}

// A key image whose look-up fails may be spent on the chain: the template leaves its transaction
// out (it would cost a refused block) and takes the next one that fits; the pool keeps both.
TEST_F(Template, LeavesOutWhatSpendsAKeyImageWhoseLookUpFails) {
  const auto unreadable = v3_tx({1}, 90'000, 3000, 1);
  const auto open = v3_tx({2}, 1'000, 100, 2);
  ASSERT_TRUE(pool_->add_tx(0, unreadable));
  ASSERT_TRUE(pool_->add_tx(0, open));
  common::testing::TempDir dir;
  const store::testing::WriteFaults none;
  store::testing::FaultyBackend* backend = nullptr;
  const store::DB failing = store::testing::open_faulty_store(dir.path(), none, &backend);
  const common::Bytes key = dbkeys::key_image(unreadable.vin[0].key_image);
  backend->refuse_reads_under(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  const chainstate::KeyImageSet spent(failing);
  ASSERT_FALSE(spent.has(unreadable.vin[0].key_image));
  ASSERT_TRUE(spent.has(open.vin[0].key_image));

  auto built = build_template_v21(chain_->read(), spent, pool_.get(), 4'000'000, 1'000'000);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->txs, std::vector<muroknative::MurokNativeTxV1>{open});
  EXPECT_EQ(built->total_fee, 1'000u);
  EXPECT_EQ(pool_->info().txs, 2u);
}

}  // namespace
}  // namespace tarvel::mining
