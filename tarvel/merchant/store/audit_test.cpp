/*
 * Fills the audit log past the largest limit and checks how many rows each listing returns and
 * which comes first, then does the same on a small scale for security events.
 */
#include "tarvel/merchant/store/audit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using AuditRecords = testing::StoreTest;

TEST_F(AuditRecords, ListingsAreNewestFirstWithinTheLimits) {
  {
    // One transaction spares a commit for each of the 501 inserts; the block ends it before the
    // listings run.
    auto transaction = store_->begin();
    ASSERT_TRUE(transaction.has_value());
    for (int i = 1; i <= 501; ++i) {
      // created_at is i seconds, so audit_501 is the newest.
      ASSERT_TRUE(append_audit_log(*transaction, AuditLog{.id = fmt::format("audit_{:03}", i), .merchant_id = "mrc_a",
                                                         .category = "auth", .action = "login", .status = "ok",
                                                         .created_at = common::Time::from_unix(i)}));
    }
    ASSERT_TRUE(append_audit_log(*transaction, AuditLog{.id = "audit_b", .merchant_id = "mrc_b", .category = "auth",
                                                       .action = "login", .status = "ok"}));
    ASSERT_TRUE(transaction->commit());
  }
  // Pairs of the limit asked for and the rows expected. With 501 entries stored, the limit and not
  // the table's size decides each count.
  const std::pair<int, std::size_t> limits[] = {{0, 100}, {-1, 100}, {501, 100}, {1, 1}, {500, 500}, {200, 200}};
  for (const auto& [limit, rows] : limits) {
    auto listed = list_audit_logs(*store_, "mrc_a", limit);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), rows) << limit;
    EXPECT_EQ(listed->front().id, "audit_501");
  }
  EXPECT_EQ(list_audit_logs(*store_, "mrc_b", 10)->size(), 1u);

  // Inserted as raw SQL because audit.h declares no call that adds events. user_id and
  // details_json are left out, and the rows must still be readable.
  raw().exec(
      "INSERT INTO security_events (id, merchant_id, severity, type, message, state, created_at, updated_at) VALUES "
      "('sev_1', 'mrc_a', 'high', 'login_burst', 'many failed logins', 'open', 100, 100), "
      "('sev_2', 'mrc_a', 'low', 'new_device', 'a new device', 'open', 200, 200)");
  auto events = list_security_events(*store_, "mrc_a", 0);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->front().id, "sev_2");
  EXPECT_EQ(events->front().created_at, common::Time::from_unix(200));
  EXPECT_TRUE(list_security_events(*store_, "mrc_none", 5)->empty());
}

}  // namespace
}  // namespace tarvel::merchant
