/*
 * Checks the job journals by writing through the store functions and reading the rows back with
 * plain SQL on raw_. The preparation test follows one transfer from no job to two and shows which
 * workflow is returned as stamps change. The maintenance test takes one job through several
 * updates and compares its whole row after each. Steps within a test build on the rows left by
 * earlier ones, so their order matters.
 */
#include "tarvel/merchant/store/workflow_jobs.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

class WorkflowJobs : public testing::StoreTest {};

TEST_F(WorkflowJobs, TheLatestPreparationWorkflowIsTheLastUpdated) {
  auto none = latest_preparation_workflow(*store_, "tr_1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kNotFoundError));

  const PreparationJob job{.merchant_id = "mrc_a",
                           .wallet_id = "wal_1",
                           .transfer_id = "tr_1",
                           .state = "preparing",
                           .target_amount = 5000,
                           .input_count = 12,
                           .vweight = 900,
                           .last_txid = "tx_1",
                           .workflow_json = R"({"stage":1})"};
  EXPECT_TRUE(record_preparation_job(*store_, job));
  {
    // The enclosing block destroys this statement, and with it the read left open after one step,
    // before the next insert.
    SQLite::Statement row(*raw_,
                          "SELECT id, merchant_id, wallet_id, state, target_amount, input_count, vweight, "
                          "last_txid, retry_count, created_at, updated_at FROM wallet_preparation_jobs");
    ASSERT_TRUE(row.executeStep());
    EXPECT_THAT(row.getColumn(0).getString(), ::testing::StartsWith("prep_"));
    // Joining eight columns into one string checks them in a single comparison. The final 0 is
    // retry_count, which the insert does not name, so it comes from the column's default.
    EXPECT_EQ(fmt::format("{} {} {} {} {} {} {} {}", row.getColumn(1).getString(), row.getColumn(2).getString(),
                          row.getColumn(3).getString(), row.getColumn(4).getInt64(), row.getColumn(5).getInt64(),
                          row.getColumn(6).getInt64(), row.getColumn(7).getString(), row.getColumn(8).getInt64()),
              "mrc_a wal_1 preparing 5000 12 900 tx_1 0");
    EXPECT_EQ(row.getColumn(9).getInt64(), testing::kTestNow.unix_seconds());
    EXPECT_EQ(row.getColumn(10).getInt64(), testing::kTestNow.unix_seconds());
  }

  // The copied views point at string literals, so both jobs stay valid throughout.
  PreparationJob second = job;
  second.workflow_json = R"({"stage":2})";
  EXPECT_TRUE(record_preparation_job(*store_, second));  // the same second: recorded later wins
  EXPECT_EQ(latest_preparation_workflow(*store_, "tr_1").value(), R"({"stage":2})");
  // Moves the first row five seconds ahead by SQL. It has the lower rowid, so its win shows that
  // updated_at outranks insertion order.
  raw_->exec(R"(UPDATE wallet_preparation_jobs SET updated_at = updated_at + 5 WHERE metadata_json = '{"stage":1}')");
  EXPECT_EQ(latest_preparation_workflow(*store_, "tr_1").value(), R"({"stage":1})");
}

TEST_F(WorkflowJobs, MaintenanceJobsDefaultTheirKindAndKeepMetadataUnlessGiven) {
  const std::string id =
      create_maintenance_job(*store_, "mrc_a", "wal_1", "  ", "running", R"({"inputs":9})").value();
  // Creation stores empty metadata as given, unlike an update, which would keep the old text.
  const std::string named = create_maintenance_job(*store_, "mrc_a", "wal_1", "sweep", "running", "").value();
  EXPECT_THAT(id, ::testing::StartsWith("mjob_"));
  // A missing row gives an empty string, which matches none of the expected values, as each holds
  // two bars.
  auto row = [&](const std::string& job) {
    SQLite::Statement query(*raw_, "SELECT kind, state, metadata_json FROM wallet_maintenance_jobs WHERE id = ?1");
    query.bind(1, job);
    return query.executeStep() ? query.getColumn(0).getString() + "|" + query.getColumn(1).getString() + "|" +
                                     query.getColumn(2).getString()
                               : "";
  };
  EXPECT_EQ(row(id), R"(optimization|running|{"inputs":9})");
  EXPECT_EQ(row(named), "sweep|running|");
  EXPECT_TRUE(update_maintenance_job(*store_, id, "sent", ""));
  EXPECT_EQ(row(id), R"(optimization|sent|{"inputs":9})");
  EXPECT_TRUE(update_maintenance_job(*store_, id, "failed", R"({"error":"x"})"));
  EXPECT_EQ(row(id), R"(optimization|failed|{"error":"x"})");
  // A blank id reports success, and the unchanged row below shows that nothing was written.
  EXPECT_TRUE(update_maintenance_job(*store_, "", "sent", ""));
  EXPECT_EQ(row(id), R"(optimization|failed|{"error":"x"})");
}

}  // namespace
}  // namespace tarvel::merchant
