#include "tarvel/p2p/pool_push_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/mutex.h"
#include "common/thread_state_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;

// A transaction's frame for the tests: its size a real transfer's.
PoolPushFrames::Built transfer_frame() { return {common::Bytes(2'900'000, 0x5A), seconds(3)}; }

// One frame a push builds, whose build the test counts and tells apart, and which reads the pool
// (`pooled`) as the node's does.
struct Pool {
  bool pooled = true;
  int builds = 0;
  int asked = 0;  // still_pooled calls
  std::optional<PoolPushFrames::Frame> frame_of(PoolPushFrames& frames, const Hash& id) {
    return frames.frame_of(
        id,
        [&] {
          ++asked;
          return pooled;
        },
        [&]() -> std::optional<PoolPushFrames::Built> {
          ++builds;
          if (!pooled) return std::nullopt;
          return transfer_frame();
        });
  }
};

// A frame is handed out again, with its pause, while someone holds it and the pool still holds its
// transaction (asked, not copied: no build); not once the transaction has left the pool. The last
// holder takes the frame and its entry away; the next push builds it again.
TEST(PoolPushFrames, AFrameIsSharedWhileHeldAndGoesWithItsLastHolder) {
  PoolPushFrames frames;
  Pool pool;
  const Hash id{0x01};
  std::optional<PoolPushFrames::Frame> first = pool.frame_of(frames, id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pace, seconds(3));
  EXPECT_EQ(*first->bytes, transfer_frame().bytes);
  EXPECT_EQ(pool.builds, 1);
  EXPECT_EQ(pool.asked, 0);

  std::optional<PoolPushFrames::Frame> second = pool.frame_of(frames, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes.get(), first->bytes.get()) << "one copy";
  EXPECT_EQ(second->pace, seconds(3));
  EXPECT_EQ(pool.builds, 1);
  EXPECT_EQ(pool.asked, 1);

  pool.pooled = false;
  EXPECT_FALSE(pool.frame_of(frames, id)) << "the transaction has left the pool";
  EXPECT_EQ(pool.builds, 1);
  EXPECT_EQ(frames.held(), 1u);
  first.reset();
  EXPECT_EQ(frames.held(), 1u) << "still held";
  second.reset();
  EXPECT_EQ(frames.held(), 0u) << "gone with its last holder";

  EXPECT_FALSE(pool.frame_of(frames, id));
  EXPECT_EQ(pool.builds, 2);
  EXPECT_EQ(frames.held(), 0u) << "nothing kept for a transaction the pool no longer holds";
  pool.pooled = true;
  const std::optional<PoolPushFrames::Frame> again = pool.frame_of(frames, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(pool.builds, 3);
  EXPECT_EQ(frames.held(), 1u);
  const std::optional<PoolPushFrames::Frame> another = pool.frame_of(frames, Hash{0x02});
  ASSERT_TRUE(another);
  EXPECT_NE(another->bytes.get(), again->bytes.get()) << "each transaction its own frame";
  EXPECT_EQ(pool.builds, 4);
}

// A gate the build waits at until the test opens it; opened on every way out of the test.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    common::MutexLock lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    common::MutexLock lock(mu_);
    changed_.wait(lock, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  common::Mutex mu_;
  common::CondVar changed_;
  bool open_ GUARDED_BY(mu_) = false;
};

// A push that reaches a transaction while another builds its frame waits for that build and takes
// its frame: one build for both.
TEST(PoolPushFrames, APushThatComesDuringTheBuildTakesItsFrame) {
  PoolPushFrames frames;
  const Hash id{0x03};
  std::atomic<int> builds{0};
  Gate building, built;
  const auto still_pooled = [] { return true; };
  const auto build = [&]() -> std::optional<PoolPushFrames::Built> {
    ++builds;
    building.open();
    built.wait();
    return transfer_frame();
  };
  std::optional<PoolPushFrames::Frame> first, second;
  std::atomic<pid_t> second_thread{0};
  {
    std::jthread first_push([&] { first = frames.frame_of(id, still_pooled, build); });
    building.wait();
    std::jthread second_push([&] {
      second_thread = common::testing::own_thread_id();
      second = frames.frame_of(id, still_pooled, build);
    });
    while (second_thread.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(common::testing::wait_until_blocked(second_thread.load())) << "the second push never waited";
    built.open();
  }
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->bytes.get(), first->bytes.get());
  EXPECT_EQ(builds.load(), 1);
}

}  // namespace
}  // namespace tarvel::p2p
