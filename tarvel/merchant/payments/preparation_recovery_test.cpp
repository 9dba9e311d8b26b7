#include "tarvel/merchant/payments/preparation_recovery.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/routes/transfer_test_support.h"

namespace tarvel::merchant {
namespace {

class InterruptedSplitRecovery : public testing::OpenTransferHarness {};

// A split cut short by a stop leaves its parent "preparing" without a workflow.
// The step before a send settles it through its children, so the wallet no
// longer reports a running preparation, rather than failing on the missing
// workflow until the next runtime pass.
TEST_F(InterruptedSplitRecovery,
       SettlesAnInterruptedSplitParentBeforeTheWalletIsUsed) {
  const Transfer parent = interrupted_split();

  auto running = recover_preparation_if_needed(*service_, shop_.merchant.id,
                                               record_.id, "");
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_FALSE(running->has_value())
      << "the wallet still reports a running preparation";
  const Transfer after = *stored(parent.id);
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.last_error, kInterruptedSplitError);
  EXPECT_EQ(event_types(parent.id),
            (std::vector<std::string>{"transfer.failed"}));
}

} // namespace
} // namespace tarvel::merchant
