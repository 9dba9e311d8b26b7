#include "tarvel/p2p/peer_outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using std::chrono::minutes;

// Every answer is this long, so what is owed reads straight off the count of answers.
constexpr std::size_t kAnswer = 1000;

// A request the answerer answers with kAnswer bytes of `tag`; tag 0 names what it does not hold.
InvVector item(std::uint8_t tag) { return {kInvBlock, Hash{tag}}; }
Bytes answer(std::uint8_t tag) { return Bytes(kAnswer, tag); }
Bytes answers(std::initializer_list<std::uint8_t> tags) {
  Bytes all;
  for (const std::uint8_t tag : tags) all = testing::concat({all, answer(tag)});
  return all;
}

// What was written, as the first byte of each kAnswer bytes: the tags of the answers in their order.
std::vector<int> tags_of(const Bytes& written) {
  std::vector<int> tags;
  for (std::size_t at = 0; at < written.size(); at += kAnswer) tags.push_back(written[at]);
  return tags;
}

PeerOutbox::Limits limits(std::uint64_t answer_limit, std::uint64_t most_owed = 1 << 20,
                          std::size_t most_requests = 100) {
  return {answer_limit, most_owed, minutes(10), most_requests};
}

// An outbox over a peer whose writes the test holds (HeldConn over a ScriptedConn, which records
// what reaches it), with its writer on a thread of its own. Leaving closes the connection and the
// outbox, which ends the writer on every path, a failed assertion included.
struct Rig {
  explicit Rig(PeerOutbox::Limits limits, PeerOutbox::Answerer answerer = answer_tags)
      : outbox(held, clock, limits, std::move(answerer)) {}
  ~Rig() {
    held->close();
    outbox.close();
  }

  // wait_drained, given up after kPatience, which fails the test: whether nothing is owed.
  bool drained() {
    const common::testing::PatienceStop patience;
    const bool drained = outbox.wait_drained(patience.token());
    EXPECT_FALSE(patience.fired()) << "the outbox neither drained nor ended within kPatience";
    return drained;
  }

  // An item of tag t, or a locator whose first hash is of tag t, is answered with answer(t).
  static void answer_tags(const PeerRequest& asked, Bytes& out) {
    const auto* item = std::get_if<InvVector>(&asked);
    const std::uint8_t tag = item != nullptr ? item->hash[0] : std::get<LocatorAsk>(asked).locators.front()[0];
    if (tag != 0) out = testing::concat({out, answer(tag)});
  }

  common::FakeClock clock;
  std::shared_ptr<testing::ScriptedConn> peer = std::make_shared<testing::ScriptedConn>();
  std::shared_ptr<testing::HeldConn> held = std::make_shared<testing::HeldConn>(peer);
  PeerOutbox outbox;
  std::jthread writer{[this](std::stop_token stop) { outbox.run(stop); }};
};

// Requests are answered in order, each answer whole, the next only while less than the limit is
// unwritten: with the peer not reading, three answers (3,000 bytes, the limit 2,500 and one
// answer) are owed and the rest wait. As the peer reads, with nothing more asked, the rest follow
// in order, gathered three to a write; what the answerer does not hold gets no answer.
TEST(PeerOutbox, AnswersInOrderWhileLessThanTheLimitIsUnwritten) {
  Rig rig(limits(2'500));
  rig.held->hold();
  EXPECT_EQ(rig.outbox.request(std::vector{item(1), item(2), item(3), item(4), item(0), item(5)}), 0u);
  EXPECT_EQ(rig.held->wait_held(), answers({1, 2, 3}));
  EXPECT_EQ(rig.outbox.owed(), 3 * kAnswer);
  ASSERT_TRUE(rig.outbox.push(Bytes{0xF0})) << "a frame of the node's own is queued whatever is owed";
  EXPECT_EQ(rig.outbox.request(std::vector{item(6), item(7)}), 0u);
  EXPECT_EQ(rig.outbox.owed(), 3 * kAnswer + 1) << "nothing more is answered while the peer reads nothing";

  rig.held->release();
  ASSERT_TRUE(rig.drained());
  EXPECT_EQ(rig.peer->writes(),
            (std::vector<Bytes>{answers({1, 2, 3}), Bytes{0xF0}, answers({4, 5, 6}), answers({7})}));
}

// Where an answerer stops until the test opens it; the test sees it arrive.
class Gate {
 public:
  void pass() {
    common::MutexLock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&]() REQUIRES(mu_) { return open_; });
  }
  // Whether a thread arrived within kPatience.
  bool wait_arrived() {
    common::MutexLock lock(mu_);
    return changed_.wait_for(lock, common::testing::kPatience, [&]() REQUIRES(mu_) { return arrived_; });
  }
  void open() {
    common::MutexLock lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  common::Mutex mu_;
  common::CondVar changed_;
  bool arrived_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
};

// Answers leave in request order though two threads could build them: one builds at a time, and a
// thread that finds room while another builds leaves the building to it. The first request is
// built on a thread of the test's own, whose answer stops at the gate; meanwhile a second and a
// third request are recorded, and a held write finishes, which makes room. Once the gate opens,
// with the writes still held, the builder has gone on in order and what is owed is within the limit
// and one answer; once the writes go, every answer leaves in the order asked.
TEST(QueuePromises, AnswersLeaveInRequestOrderWhenTwoThreadsCouldBuild) {
  Gate first_answer;
  Rig rig(limits(2'500), [&first_answer](const PeerRequest& asked, Bytes& out) {
    if (std::get<InvVector>(asked).hash[0] == 1) first_answer.pass();
    Rig::answer_tags(asked, out);
  });
  rig.held->hold();
  ASSERT_TRUE(rig.outbox.push(Bytes(kAnswer, 0xF0)));
  (void)rig.held->wait_held();

  std::jthread first([&rig] { EXPECT_EQ(rig.outbox.request(std::vector{item(1)}), 0u); });
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{first_answer};  // before `first` is joined, on every path
  ASSERT_TRUE(first_answer.wait_arrived()) << "the first answer was never built";
  EXPECT_EQ(rig.outbox.request(std::vector{item(2), item(3)}), 0u);
  EXPECT_EQ(rig.outbox.request(std::vector{item(4), item(5)}), 0u);
  rig.held->let_through(kAnswer);
  ASSERT_TRUE(rig.peer->wait_for_writes(1)) << "the held write never finished";

  first_answer.open();
  first.join();
  EXPECT_LE(rig.outbox.owed(), 2'500 + kAnswer);
  rig.held->release();
  ASSERT_TRUE(rig.drained());
  const Bytes written = rig.peer->written();
  EXPECT_EQ(tags_of(written), (std::vector<int>{0xF0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(written == testing::concat({Bytes(kAnswer, 0xF0), answers({1, 2, 3, 4, 5})})) << "each answer whole";
}

// A locator request waits for room as items do, in the order asked; a newer one of its kind takes
// the older one's place (whose answer would be stale), at the back, and one of the other kind waits
// beside it, whichever kind waits first. Each row is asked of a peer owed more than the limit (the
// answers to items 1 and 2, held); once it reads, what waits is answered, each once, in order.
TEST(PeerOutbox, OnlyTheNewestLocatorOfEachKindWaits) {
  using enum LocatorAsk::Kind;
  const auto locator = [](LocatorAsk::Kind kind, std::uint8_t tag) -> PeerRequest {
    return LocatorAsk{kind, {Hash{tag}}};
  };
  struct Row {
    std::string name;
    std::vector<PeerRequest> asked;
    std::vector<int> answered;  // the tags written, in order
  };
  const Row rows[] = {
      {"headers waits, items and blocks beside it, then headers again",
       {locator(headers, 3), item(4), locator(blocks, 5), locator(headers, 6), item(7)},
       {1, 2, 4, 5, 6, 7}},
      {"blocks waits, then headers twice", {locator(blocks, 3), locator(headers, 4), locator(headers, 5)}, {1, 2, 3, 5}},
      {"headers waits, then blocks twice", {locator(headers, 3), locator(blocks, 4), locator(blocks, 5)}, {1, 2, 3, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(limits(1'500));
    rig.held->hold();
    EXPECT_EQ(rig.outbox.request(std::vector{item(1), item(2)}), 0u);
    EXPECT_EQ(rig.held->wait_held(), answers({1, 2}));
    for (const PeerRequest& asked : row.asked) {
      if (const auto* one = std::get_if<InvVector>(&asked)) {
        EXPECT_EQ(rig.outbox.request(std::span(one, 1)), 0u);
      } else {
        rig.outbox.request(std::get<LocatorAsk>(asked));
      }
    }
    rig.held->release();
    ASSERT_TRUE(rig.drained());
    const Bytes written = rig.peer->written();
    EXPECT_EQ(tags_of(written), row.answered);
    EXPECT_EQ(written.size(), row.answered.size() * kAnswer);
  }
}

// Answers gather into one write up to kAnswersPerWrite bytes, then into the next.
TEST(PeerOutbox, AnswersGatherIntoWritesOfAQuarterMebibyte) {
  Rig rig(limits(1 << 20, 1 << 20, kMaxInvItems));
  std::vector<InvVector> asked(kAnswersPerWrite / kAnswer + 2, item(9));
  EXPECT_EQ(rig.outbox.request(asked), 0u);
  ASSERT_TRUE(rig.drained());
  const auto writes = rig.peer->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), (kAnswersPerWrite / kAnswer + 1) * kAnswer);
  EXPECT_EQ(writes[1].size(), kAnswer);
}

// While the peer is owed too much, at most `most_requests` requests wait; one beyond is dropped,
// and nothing else changes.
TEST(PeerOutbox, RecordsAtMostTheMostRequests) {
  Rig rig(limits(1'500, 1 << 20, 3));
  rig.held->hold();
  EXPECT_EQ(rig.outbox.request(std::vector{item(1), item(2)}), 0u);
  EXPECT_EQ(rig.held->wait_held(), answers({1, 2}));
  EXPECT_EQ(rig.outbox.request(std::vector{item(3), item(4), item(5), item(6)}), 1u);
  EXPECT_EQ(rig.outbox.request(std::vector{item(7)}), 1u);
  rig.held->release();
  ASSERT_TRUE(rig.drained());
  EXPECT_EQ(rig.peer->written(), answers({1, 2, 3, 4, 5}));
  EXPECT_FALSE(rig.outbox.failure());
}

// A peer that would be owed more than `most_owed` is dropped: the push fails, the connection is
// closed (the held write fails with it) and the outbox says why.
TEST(PeerOutbox, APeerOwedTooMuchIsDropped) {
  Rig rig(limits(1'000, 5'000));
  rig.held->hold();
  ASSERT_TRUE(rig.outbox.push(Bytes(3'000, 1)));
  (void)rig.held->wait_held();
  ASSERT_TRUE(rig.outbox.push(Bytes(2'000, 2)));
  EXPECT_TRUE(common::testing::error_of(rig.outbox.push(Bytes(1, 3))).is(kClosedError));
  ASSERT_TRUE(rig.outbox.failure());
  EXPECT_EQ(rig.outbox.failure()->reason(), "write_stalled owed=5001");
  EXPECT_TRUE(common::testing::error_of(rig.outbox.push(Bytes(1, 4))).is(kClosedError));
  ASSERT_TRUE(rig.peer->closed()) << "else the writer stays held";
  rig.writer.join();
  EXPECT_TRUE(rig.peer->writes().empty());
  EXPECT_EQ(rig.outbox.request(std::vector{item(1)}), 1u) << "an ended outbox records nothing";
}

// A transport whose writes never finish (until it is closed) and whose count of bytes taken the
// test moves: a peer reading a little of a large frame.
class TrickleConn final : public Conn {
 public:
  common::Result<std::size_t> read_some(std::span<std::uint8_t>) override { return common::fail(kEofError); }
  common::Status write(common::ByteSpan) override {
    common::MutexLock lock(mu_);
    closed_changed_.wait(lock, [&]() REQUIRES(mu_) { return closed_; });
    return common::fail(kClosedError);
  }
  void close() override {
    common::MutexLock lock(mu_);
    closed_ = true;
    closed_changed_.notify_all();
  }
  std::uint64_t bytes_accepted() const override { return taken_.load(); }
  std::string remote_address() const override { return "192.0.2.9:28444"; }
  std::string local_address() const override { return "192.0.2.1:28444"; }
  void take(std::uint64_t bytes) { taken_ += bytes; }
  bool closed() {
    common::MutexLock lock(mu_);
    return closed_;
  }

 private:
  common::Mutex mu_;
  common::CondVar closed_changed_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> taken_{0};
};

// Owed bytes of which the peer takes none for the stall limit drop it; any byte it takes, even of a
// write not yet finished, starts the limit again. Nothing owed, nothing to watch.
TEST(PeerOutbox, APeerThatTakesNothingForTheStallLimitIsDropped) {
  common::FakeClock clock;
  auto conn = std::make_shared<TrickleConn>();
  PeerOutbox outbox(conn, clock, limits(1'000), {});
  std::jthread writer([&](std::stop_token stop) { outbox.run(stop); });
  const testing::CloseOnExit close_on_exit{*conn};

  EXPECT_FALSE(outbox.watch_stall(clock.steady_now()).has_value());
  const auto start = clock.steady_now();
  ASSERT_TRUE(outbox.push(Bytes(4'000, 1)));
  EXPECT_EQ(outbox.watch_stall(clock.steady_now()), start + minutes(10));
  clock.advance(minutes(9));
  conn->take(100);
  EXPECT_EQ(outbox.watch_stall(clock.steady_now()), start + minutes(19)) << "taken: the limit runs from here";
  clock.advance(minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(outbox.watch_stall(clock.steady_now()), start + minutes(19));
  EXPECT_FALSE(conn->closed());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(outbox.watch_stall(clock.steady_now()).has_value());
  ASSERT_TRUE(outbox.failure());
  EXPECT_EQ(outbox.failure()->reason(), "write_stalled owed=4000");
  ASSERT_TRUE(conn->closed()) << "else the writer stays in its write";
  writer.join();
  EXPECT_EQ(outbox.owed(), 0u);
}

// A write that fails ends the outbox and closes the connection, its error the reason; a connection
// someone else closed ends it with no reason of its own.
TEST(PeerOutbox, AFailedWriteEndsIt) {
  auto [near, far] = testing::socket_pair();
  common::FakeClock clock;
  PeerOutbox outbox(near, clock, limits(1'000), {});
  std::jthread writer([&](std::stop_token stop) { outbox.run(stop); });
  far.reset();  // closed for good: a write to it is refused
  ASSERT_TRUE(common::testing::eventually([&] {
    if (outbox.owed() == 0) (void)outbox.push(Bytes(1'000, 1));
    return outbox.failure().has_value();
  }));
  writer.join();
  ASSERT_TRUE(outbox.failure());
  EXPECT_TRUE(outbox.failure()->reason().starts_with("write_err:write tcp ")) << outbox.failure()->reason();
  std::array<std::uint8_t, 1> byte{};
  EXPECT_TRUE(common::testing::error_of(near->read_some(byte)).is(kClosedError)) << "the connection is closed";

  Rig rig(limits(1'000));
  rig.peer->close();
  ASSERT_TRUE(rig.outbox.push(Bytes{1}));
  rig.writer.join();
  EXPECT_FALSE(rig.outbox.failure());
  EXPECT_TRUE(common::testing::error_of(rig.outbox.push(Bytes{2})).is(kClosedError));
}

// wait_for_room returns once less than the limit is unwritten, wait_drained once nothing is owed;
// both give up when the outbox ends or their stop is requested, as does the writer.
TEST(PeerOutbox, WaitsEndWithRoomTheOutboxOrTheirStop) {
  Rig rig(limits(2'500));
  const common::testing::PatienceStop patience;  // ends the waits for room should neither room nor the end come
  rig.held->hold();
  ASSERT_TRUE(rig.outbox.push(Bytes(3'000, 1)));
  (void)rig.held->wait_held();
  auto room = std::async(std::launch::async, [&] { return rig.outbox.wait_for_room(patience.token()); });
  EXPECT_EQ(room.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rig.held->release();
  EXPECT_TRUE(room.get());
  ASSERT_TRUE(rig.drained());

  rig.held->hold();
  ASSERT_TRUE(rig.outbox.push(Bytes(3'000, 2)));
  (void)rig.held->wait_held();
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return rig.outbox.wait_drained(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  auto ended = std::async(std::launch::async, [&] { return rig.outbox.wait_for_room(patience.token()); });
  rig.outbox.close();
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(patience.fired()) << "a wait for room outlasted kPatience";
  EXPECT_FALSE(rig.drained());
  rig.held->release();
  rig.writer.join();
  EXPECT_EQ(rig.peer->written(), testing::concat({Bytes(3'000, 1), Bytes(3'000, 2)}))
      << "the write under way finishes; nothing after it";

  Rig idle(limits(1'000));
  idle.writer.request_stop();
  idle.writer.join();
}

}  // namespace
}  // namespace tarvel::p2p
