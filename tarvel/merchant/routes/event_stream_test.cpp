// The event list and the live event stream through the listener's whole chain, the stream's ticks
// driven by the fake clock.
#include "tarvel/merchant/routes/event_stream.h"

#include <gtest/gtest.h>

#include <future>

#include "common/json_reader.h"
#include "common/patience_test_support.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/events.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

// A client of the stream on a connection of its own, reading what has come so far.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::pair<std::string, std::string>& auth) {
    auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
    EXPECT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    const std::string request = fmt::format("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\n\r\n",
                                            auth.first, auth.second);
    EXPECT_TRUE(conn_->write_all(common::as_bytes(request)).has_value());
  }

  // Reads until `count` occurrences of `mark` have come in all; everything read so far.
  const std::string& read_until(std::string_view mark, std::size_t count = 1) {
    while (occurrences(mark) < count) {
      std::array<std::uint8_t, 4096> buffer;
      auto n = conn_->read_some(buffer);
      if (!n) {
        ADD_FAILURE() << "stream ended after: " << seen_;
        break;
      }
      seen_.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return seen_;
  }
  std::size_t occurrences(std::string_view mark) const {
    std::size_t found = 0;
    for (std::size_t at = seen_.find(mark); at != std::string::npos; at = seen_.find(mark, at + mark.size())) ++found;
    return found;
  }
  // The ids of the events read so far, in order.
  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    for (std::size_t at = seen_.find("id: "); at != std::string::npos; at = seen_.find("id: ", at + 1)) {
      ids.push_back(seen_.substr(at + 4, seen_.find('\n', at) - at - 4));
    }
    return ids;
  }
  void leave() { conn_->close(); }

 private:
  std::unique_ptr<common::net::Conn> conn_;
  std::string seen_;
};

class EventStream : public testing::ApiHarness {
 protected:
  void SetUp() override {
    ApiHarness::SetUp();
    shop_ = register_shop();
  }
  Event emit(std::string_view type = "wallet.created") {
    auto event = emit_event_json(service_->store(),
                                 {.merchant_id = shop_.merchant.id, .type = type, .object_type = "wallet",
                                  .object_id = "wal_1"},
                                 R"({"a":1})");
    EXPECT_TRUE(event.has_value());
    return event.value_or(Event{});
  }
  // One tick of every waiting stream, once `streams` of them wait.
  void tick(std::size_t streams = 1) {
    clock_.wait_for_sleepers(streams);
    clock_.advance(kEventStreamTick);
  }

  testing::Registered shop_;
};

// A new stream sends the last 30 seconds, each event as one frame of three lines; then a ping per
// tick and the events that came in between.
TEST_F(EventStream, SendsRecentEventsThenPingsAndNewOnes) {
  const Event old = emit();
  clock_.advance(31s);
  const Event recent = emit("transfer.confirmed");
  clock_.advance(1s);  // a poll sends the seconds that have passed
  StreamClient client(port(), shop_.auth());
  const std::string& first = client.read_until("\n\n");
  EXPECT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(first.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(first.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  const std::string frame = fmt::format("id: {}\nevent: transfer.confirmed\ndata: {}\n\n", recent.id,
                                        common::to_json(recent).value());
  EXPECT_NE(first.find(frame), std::string::npos) << first;
  EXPECT_EQ(first.find(old.id), std::string::npos);

  tick();
  client.read_until(": ping\n\n");
  const Event next = emit();
  tick();
  client.read_until(": ping\n\n", 2);
  client.read_until("id: ", 2);
  EXPECT_EQ(client.ids(), (std::vector<std::string>{recent.id, next.id}));
}

// 120 events of one second leave over three polls, 50, 50 and 20, in id order and none twice.
TEST_F(EventStream, ABurstDrainsOverLaterPollsInOrder) {
  clock_.advance(31s);  // past the merchant's own creation event
  StreamClient client(port(), shop_.auth());
  client.read_until("\r\n\r\n");
  clock_.wait_for_sleepers(1);  // the first poll found nothing
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(emit().id);
  std::sort(ids.begin(), ids.end());
  for (const std::size_t total : {50u, 100u, 120u}) {
    tick();
    client.read_until("id: ", total);
    EXPECT_EQ(client.ids().size(), total);  // the poll sent no more than its share
  }
  EXPECT_EQ(client.ids(), ids);
}

// Events of the second a poll runs in wait for the next one: an event stored later in that second
// with a smaller id is sent too, in order, rather than skipped behind the cursor.
TEST_F(EventStream, EventsOfThePolledSecondAreNotSkipped) {
  clock_.advance(31s);
  const auto store_event = [&](std::string id) {
    const Event event{.id = std::move(id), .merchant_id = shop_.merchant.id, .type = "wallet.synced",
                      .object_type = "wallet", .object_id = "wal_1", .payload_json = "{}", .state = "pending",
                      .created_at = clock_.now(), .updated_at = clock_.now()};
    ASSERT_TRUE(create_event(service_->store(), event).has_value());
  };
  store_event("evt_zz");
  StreamClient client(port(), shop_.auth());
  client.read_until("\r\n\r\n");
  clock_.wait_for_sleepers(1);
  store_event("evt_aa");
  tick();
  client.read_until("id: ", 2);
  EXPECT_EQ(client.ids(), (std::vector<std::string>{"evt_aa", "evt_zz"}));
}

// A client that leaves ends its stream's task at the next tick, not one later.
TEST_F(EventStream, ALeavingClientEndsItsTaskWithinATick) {
  std::promise<void> ended;
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    handle_event_stream(*service_, exchange);
    ended.set_value();
  });
  ASSERT_TRUE(server.has_value());
  StreamClient client((*server)->port(), shop_.auth());
  client.read_until("\r\n\r\n");
  clock_.wait_for_sleepers(1);
  client.leave();
  clock_.advance(kEventStreamTick);
  // A task still running would sleep through the next tick; the wait bounds a failure only.
  EXPECT_EQ(ended.get_future().wait_for(common::testing::kPatience), std::future_status::ready);
}

TEST_F(EventStream, ListAnswersTheNewestHundred) {
  for (int i = 0; i < 101; ++i) {
    emit();
    clock_.advance(1s);
  }
  const Event newest = emit("payment_intent.created");
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const testing::Answer answer = call(method, "/api/v1/events", {shop_.auth()});
    ASSERT_EQ(answer.status, 200u) << method;
    auto list = common::json::parse(answer.body);
    ASSERT_TRUE(list.has_value() && list->is_array());
    EXPECT_EQ(list->as_array().size(), 100u);
    EXPECT_EQ(list->as_array()[0].at("id").as_string(), newest.id);
  }
}

}  // namespace
}  // namespace tarvel::merchant
