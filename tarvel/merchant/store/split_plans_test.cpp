/*
 * Checks how a transfer's split plan is recorded, listed and updated in the merchant store. Each
 * test records a plan through the store, which returns the group's id, then reads the children
 * back as one line of text each, so a single matcher covers their order and fields. Group rows are
 * read with plain SQL over the fixture's raw connection.
 */
#include "tarvel/merchant/store/split_plans.h"

#include <gmock/gmock.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

class SplitPlans : public testing::StoreTest {
 protected:
  // "sequence amount state child_transfer_id child_txid fee last_error" of each child.
  std::vector<std::string> children(std::string_view group) {
    auto listed = list_split_children(*store_, group);
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    // A failed listing is reported above but does not stop the test; the empty fallback then makes
    // the caller's match fail too.
    for (const SplitPaymentChild& c : listed.value_or(std::vector<SplitPaymentChild>{})) {
      out.push_back(fmt::format("{} {} {} {} {} {} {}", c.sequence_no, c.amount, c.state, c.child_transfer_id,
                                c.child_txid, c.fee, c.last_error));
    }
    return out;
  }
};

TEST_F(SplitPlans, ChildrenAreNumberedInChunkOrder) {
  const std::vector<std::uint64_t> chunks = {300, 300, 150};
  const std::string group = record_transfer_split_plan(*store_, "mrc_a", "tr_parent", 750, chunks).value();
  EXPECT_THAT(group, ::testing::StartsWith("tgrp_"));
  // The three spaces after "queued" surround an empty transfer id and an empty txid; the trailing
  // one precedes an empty last_error.
  EXPECT_THAT(children(group), ElementsAre("1 300 queued   0 ", "2 300 queued   0 ", "3 150 queued   0 "));
  auto listed = list_split_children(*store_, group).value();
  EXPECT_EQ(listed[0].parent_transfer_id, "tr_parent");
  EXPECT_EQ(listed[0].transfer_group_id, group);
  EXPECT_THAT(listed[0].id, ::testing::StartsWith("tsch_"));
  EXPECT_EQ(listed[0].created_at, testing::kTestNow);
  EXPECT_EQ(raw_->execAndGet("SELECT state || ' ' || total_amount FROM transfer_groups").getString(), "planned 750");

  // A plan with no chunks succeeds with an empty group id and writes no group row, so the count
  // stays at 1.
  EXPECT_EQ(record_transfer_split_plan(*store_, "mrc_a", "tr_other", 0, {}), "");
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM transfer_groups").getInt(), 1);

  // The parent's latest group; of two in one second, the later.
  const std::string again = record_transfer_split_plan(*store_, "mrc_a", "tr_parent", 750, chunks).value();
  EXPECT_EQ(split_group_by_parent(*store_, "tr_parent").value(), again);
  EXPECT_TRUE(common::testing::error_of(split_group_by_parent(*store_, "tr_none")).is(kNotFoundError));
  // The state is normalized before it is stored: " Chain " reads back as "confirmed".
  EXPECT_TRUE(update_transfer_group_state(*store_, again, " Chain "));
  EXPECT_EQ(raw_->execAndGet("SELECT state FROM transfer_groups WHERE id = '" + again + "'").getString(), "confirmed");
}

TEST_F(SplitPlans, ChildUpdatesKeepAFeeAndReferenceUnlessGiven) {
  const std::vector<std::uint64_t> chunks = {300, 150};
  const std::string group = record_transfer_split_plan(*store_, "mrc_a", "tr_parent", 450, chunks).value();
  const std::string first = list_split_children(*store_, group).value()[0].id;

  ASSERT_TRUE(update_split_child_by_sequence(*store_, group, 2, "split_2", "sending", 0, ""));
  ASSERT_TRUE(update_split_child_by_sequence(*store_, group, 2, "tx_2", "Mempool", 40, ""));
  // An empty reference and a zero fee mean "not given", so tx_2 and 40 survive the failure.
  ASSERT_TRUE(update_split_child_by_sequence(*store_, group, 2, "", "failed", 0, "node said no"));
  ASSERT_TRUE(update_split_child(*store_, first, "tx_1", "pending", "", 30));
  ASSERT_TRUE(update_split_child(*store_, first, "", "confirmed", "", 0));
  // Updating by sequence put tx_2 in both reference columns; updating by id set the txid alone,
  // leaving the first child's transfer id empty.
  EXPECT_THAT(children(group), ElementsAre("1 300 confirmed  tx_1 30 ", "2 150 failed tx_2 tx_2 40 node said no"));
}

}  // namespace
}  // namespace tarvel::merchant
