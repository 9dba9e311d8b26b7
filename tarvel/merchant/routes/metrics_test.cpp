/*
 * Drives the metrics handler over a real socket: the fixture starts a listener that hands each
 * exchange to handle_metrics on the fixture's service, and a raw answer is split into status,
 * content type and lines for the checks. Tests prepare the store or the recorder first and scrape
 * afterwards, since the page shows the state at the moment of the request. The line format is also
 * tested alone, without a server.
 */
#include "tarvel/merchant/routes/metrics.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/webhook_outbox.h"

namespace tarvel::merchant {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One raw answer taken apart. A status of 0 or an empty content type means that part was not found
// in the answer.
struct Page {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> lines;
};

Page parse(const std::string& answer) {
  Page page;
  std::sscanf(answer.c_str(), "HTTP/1.1 %u", &page.status);
  const std::size_t end = answer.find("\r\n\r\n");
  // Without a blank line end is npos, so the whole answer counts as head and the body stays empty.
  const std::string head = answer.substr(0, end);
  page.body = end == std::string::npos ? "" : answer.substr(end + 4);
  if (const std::size_t at = head.find("\r\nContent-Type: "); at != std::string::npos) {
    // 16 is the length of the searched text: two for the line break, thirteen for the name with
    // its colon and one for the space.
    const std::size_t from = at + 16;
    page.content_type = head.substr(from, head.find("\r\n", from) - from);
  }
  for (std::size_t start = 0; start < page.body.size();) {
    const std::size_t newline = page.body.find('\n', start);
    // With no further line feed the count is still large enough for substr to take the rest. The
    // line feed itself is dropped, so "a 1\nb 2\n" gives two lines and no empty third.
    page.lines.push_back(page.body.substr(start, newline - start));
    start = newline == std::string::npos ? page.body.size() : newline + 1;
  }
  return page;
}

class MetricsPage : public testing::ServiceTest {
 protected:
  void SetUp() override {
    testing::ServiceTest::SetUp();
    auto server = common::http::Server::start(
        {}, [this](common::http::Exchange& exchange) { handle_metrics(*service_, exchange); });
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }
  // The listener's handler uses service_, so it is stopped while the service still exists.
  void TearDown() override { server_.reset(); }

  Page scrape(std::string_view method = "GET") { return parse(testing::raw_http(server_->port(), method, "/metrics")); }

  std::unique_ptr<common::http::Server> server_;
};

// Fills the store with two reservations, one queued webhook and one pending transfer, then checks
// that a single scrape shows them all along with the recorder's gauge.
TEST_F(MetricsPage, ServesEveryGaugeSortedAfterARefresh) {
  std::vector<wallet::OwnedOutput> outputs(2);
  outputs[0].gidx = 1;
  outputs[1].gidx = 2;
  ASSERT_EQ(
      create_output_reservations(service_->store(), "wal_1", "tr_1", "att_1", "", outputs, std::chrono::minutes(30))
          .value()
          .size(),
      2u);
  ASSERT_TRUE(record_webhook_outbox(service_->store(), "evt_1", "ep_1", "mrc_a", "{}"));
  ASSERT_TRUE(create_transfer(service_->store(), Transfer{.id = "tr_1",
                                                          .merchant_id = "mrc_a",
                                                          .wallet_id = "wal_1",
                                                          .to_address = "tvlr1x",
                                                          .amount = 5,
                                                          .fee_mode = "auto",
                                                          .txid = "ab",
                                                          .state = "pending",
                                                          .created_at = clock_.now(),
                                                          .updated_at = clock_.now()}));

  // The recorder runs after the refresh (it sees the reservations counted) and before the handler's
  // counts (its transfer count is overwritten).
  std::optional<double> reserved_seen;
  // Starts as true, so the later check passes only if the recorder ran and was given a token
  // without a stop request.
  bool stopped = true;
  service_->set_metrics_recorder([&](std::stop_token stop) {
    stopped = stop.stop_requested();
    auto gauges = metrics_snapshot(service_->store());
    if (auto found = gauges.find("tarvel_wallet_reserved_outputs"); found != gauges.end())
      reserved_seen = found->second;
    record_metric(service_->store(), "tarvel_block_height", 12.7);
    record_metric(service_->store(), "tarvel_transfers_total", 999);
  });

  const Page page = scrape();
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reserved_seen, 2);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(page.body.ends_with("\n"));
  // Whole lines are compared, not just names. The space after a name sorts below letters and
  // underscores, so a name that begins another one still comes first.
  EXPECT_TRUE(std::ranges::is_sorted(page.lines));
  // 12.7 is shown as 13, the single transfer replaces the recorder's 999, and the age is 0 because
  // the transfer was created at the clock's present time.
  for (const char* line : {"tarvel_wallet_reserved_outputs 2", "tarvel_webhook_outbox_pending_total 1",
                           "tarvel_transfers_pending_total 1", "tarvel_block_height 13", "tarvel_transfers_total 1",
                           "tarvel_schema_unique_indexes_missing 0", "tarvel_transfer_pending_age_seconds 0"}) {
    EXPECT_THAT(page.lines, Contains(line));
  }
  EXPECT_THAT(page.body, Not(HasSubstr("tarvel_runtime_last_pass_timestamp")));

  // Ten digits must come out in full, without an exponent.
  service_->record_runtime(RuntimeState{.last_pass_at = common::Time::from_unix(1'800'000'123)});
  EXPECT_THAT(scrape().lines, Contains("tarvel_runtime_last_pass_timestamp 1800000123"));
}

// The recorder flag shows that a refused method ends before any gauge work, not only that its
// status is 405.
TEST_F(MetricsPage, OnlyGetIsServed) {
  bool recorded = false;
  service_->set_metrics_recorder([&](std::stop_token) { recorded = true; });
  const Page head = scrape("HEAD");
  EXPECT_EQ(head.status, 405u);
  const Page post = scrape("POST");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "{\n  \"error\": \"method not allowed\"\n}\n");
  EXPECT_FALSE(recorded);
}

TEST_F(MetricsPage, CountsTheUniqueRulesTheStoreCouldNotBuild) {
  // The index has to go first, as the two rows below share wallet and gidx 7 in active states and
  // would break it.
  raw().exec("DROP INDEX uniq_active_input_reservation");
  raw().exec(
      "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, created_at, "
      "updated_at) VALUES ('r1', 'wal_1', 'tr_1', 7, 'reserved', 1, 1), "
      "('r2', 'wal_1', 'tr_2', 7, 'broadcasted', 1, 1)");
  start({});  // reopens the store, which cannot rebuild the index over these rows
  EXPECT_THAT(scrape().lines, Contains("tarvel_schema_unique_indexes_missing 1"));
}

// Halves go to the even neighbour (12.5 to 12, 2.5 to 2), a small negative keeps its sign, and
// 1e15 is written without an exponent. "tarvel_B" comes first because a capital B is a smaller
// byte than a small a.
TEST(MetricLines, RoundAsPrintfAndSortByBytes) {
  const std::map<std::string, double> gauges = {
      {"tarvel_b", 12.5}, {"tarvel_a", -0.4}, {"tarvel_c", 2.5}, {"tarvel_B", -12.7}, {"tarvel_d", 1e15}};
  EXPECT_THAT(sorted_metric_lines(gauges),
              ElementsAre("tarvel_B -13", "tarvel_a -0", "tarvel_b 12", "tarvel_c 2", "tarvel_d 1000000000000000"));
  EXPECT_THAT(sorted_metric_lines({}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarvel::merchant
