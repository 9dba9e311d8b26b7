#include "tarvel/p2p/syncmgr/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tarvel::syncmgr {
namespace {

using namespace std::chrono_literals;

Hash hash_of(std::uint32_t n) {
  Hash hash{};
  for (int i = 0; i < 4; ++i) hash[std::size_t(i)] = std::uint8_t(n >> (8 * i));
  hash[31] = 0xab;
  return hash;
}

std::vector<Hash> hashes(std::uint32_t first, std::uint32_t count) {
  std::vector<Hash> out;
  for (std::uint32_t n = first; n < first + count; ++n) out.push_back(hash_of(n));
  return out;
}

class FakePeer final : public Peer {
 public:
  explicit FakePeer(std::string id, bool failing = false) : id_(std::move(id)), failing_(failing) {}
  std::string id() const override { return id_; }
  void penalize_slow() override { ++penalties; }
  common::Status send_get_data_blocks(std::span<const Hash> hashes) override {
    asked.insert(asked.end(), hashes.begin(), hashes.end());
    ++requests;
    if (failing_) return common::fail("broken pipe");
    return {};
  }

  std::vector<Hash> asked;  // every hash of every request, failed ones included
  int requests = 0;
  int penalties = 0;

 private:
  std::string id_;
  bool failing_;
};

struct Rig {
  explicit Rig(std::int64_t max_in_flight = kDefaultMaxInFlight, common::Duration timeout = kDefaultTimeout)
      : manager(clock, max_in_flight, timeout) {}
  void fill(std::vector<Peer*> peers) { manager.fill(peers); }

  common::FakeClock clock;
  Manager manager;
};

TEST(SyncManager, QueuesEachHashOnceAndNeverWhileInFlight) {
  Rig rig(1);
  FakePeer peer("a");
  const auto first = hashes(0, 3);
  rig.manager.add_to_queue(first);
  rig.fill({&peer});  // hash 0 goes out
  rig.manager.add_to_queue(std::vector{hash_of(2), hash_of(0), hash_of(1), hash_of(3), hash_of(3)});
  EXPECT_EQ(rig.manager.view().queue, (std::vector{hash_of(1), hash_of(2), hash_of(3)}));
  EXPECT_EQ(rig.manager.view().in_flight.size(), 1u);
}

TEST(SyncManager, FullFlightSendsNothingUntilABlockArrives) {
  Rig rig;  // 128 in flight
  FakePeer peer("a");
  rig.manager.add_to_queue(hashes(0, 130));
  rig.fill({&peer});
  ASSERT_EQ(peer.asked.size(), 128u);
  rig.clock.advance(1s);
  rig.fill({&peer});
  EXPECT_EQ(peer.asked.size(), 128u);

  rig.manager.on_block(hash_of(5));
  rig.fill({&peer});
  ASSERT_EQ(peer.asked.size(), 129u);
  EXPECT_EQ(peer.asked.back(), hash_of(128));
  EXPECT_EQ(rig.manager.view().queue, std::vector{hash_of(129)});
}

// A request is overdue only once its age exceeds the timeout; settings out of range take the
// defaults (128 in flight, 30 s).
TEST(SyncManager, RequestExpiresOnlyAfterTheTimeout) {
  struct Row {
    std::int64_t max_in_flight;
    common::Duration timeout;
    common::Duration expires_after;
    std::size_t flight;
  };
  for (const Row& row : {Row{128, 30s, 30s, 128}, Row{0, 0s, 30s, 128}, Row{-5, -1s, 30s, 128},
                         Row{2, 10s, 10s, 2}}) {
    SCOPED_TRACE(row.max_in_flight);
    Rig rig(row.max_in_flight, row.timeout);
    FakePeer peer("a");
    rig.manager.add_to_queue(hashes(0, 200), "a");
    rig.fill({&peer});  // t = 0
    ASSERT_EQ(peer.asked.size(), row.flight);
    rig.clock.advance(row.expires_after);
    rig.fill({&peer});
    EXPECT_EQ(peer.asked.size(), row.flight) << "still in flight at exactly the timeout";
    EXPECT_EQ(peer.penalties, 0);
    rig.clock.advance(1s);
    rig.fill({&peer});
    EXPECT_EQ(peer.penalties, int(row.flight));
    // Every expired hash was asked for again before the queue moved on.
    ASSERT_EQ(peer.asked.size(), 2 * row.flight);
    EXPECT_EQ(peer.asked[row.flight], hash_of(0));
    EXPECT_EQ(rig.manager.view().timeouts.size(), row.flight);
  }
}

// A pass asks each peer once, for all the hashes drawn for it, in queue order: a download of many
// blocks costs a peer one request per pass, not one per block.
TEST(SyncManager, OnePassAsksEachPeerOnceForItsShare) {
  Rig rig;
  FakePeer a("a"), b("b"), c("c");
  rig.manager.add_to_queue(hashes(0, 200));
  rig.fill({&a, &b, &c});
  std::vector<Hash> all;
  for (const FakePeer* peer : {&a, &b, &c}) {
    EXPECT_EQ(peer->requests, peer->asked.empty() ? 0 : 1) << peer->id();
    EXPECT_TRUE(std::ranges::is_sorted(peer->asked, {}, [](const Hash& h) { return h[0] | h[1] << 8; })) << peer->id();
    all.insert(all.end(), peer->asked.begin(), peer->asked.end());
  }
  std::ranges::sort(all);
  auto expected = hashes(0, 128);
  std::ranges::sort(expected);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(rig.manager.view().in_flight.size(), 128u);
}

// The hashes of a request that failed go back to the front of the queue in their order, expired
// ones in the order they were first sent; a failing peer is asked once per pass.
TEST(SyncManager, FailedRequestsGoBackInOrder) {
  Rig rig(2);
  FakePeer good("good");
  rig.manager.add_to_queue(hashes(0, 4));
  rig.fill({&good});
  ASSERT_EQ(good.asked, hashes(0, 2));

  FakePeer broken_a("x", true), broken_b("y", true);
  rig.clock.advance(31s);
  for (int pass = 1; pass <= 3; ++pass) {
    rig.fill({&broken_a, &broken_b});
    EXPECT_LE(broken_a.requests, pass);
    EXPECT_LE(broken_b.requests, pass);
    EXPECT_EQ(broken_a.asked.size() + broken_b.asked.size(), std::size_t(2 * pass));
    EXPECT_EQ(rig.manager.view().queue, hashes(0, 4));
    EXPECT_TRUE(rig.manager.view().in_flight.empty());
    rig.clock.advance(1s);
  }

  // Beside a peer that takes its share, only the failed share comes back.
  Rig mixed;
  FakePeer broken("x", true), working("w");
  mixed.manager.add_to_queue(hashes(0, 10), "x");
  mixed.manager.add_to_queue(hashes(10, 5), "w");
  mixed.fill({&broken, &working});
  EXPECT_EQ(working.asked, hashes(10, 5));
  EXPECT_EQ(mixed.manager.view().queue, hashes(0, 10));
  EXPECT_EQ(mixed.manager.view().in_flight.size(), 5u);
}

TEST(SyncManager, PrefersPeersThatAnnouncedTheHash) {
  Rig rig;
  FakePeer a("a"), b("b"), c("c");
  rig.manager.add_to_queue(hashes(0, 40), "b");
  rig.manager.add_to_queue(hashes(40, 10), "c");
  rig.manager.add_to_queue(hashes(50, 60));  // nobody's: any peer
  rig.fill({&a, &b, &c});
  // hash_of(n) carries n in its first byte here.
  const auto numbers = [](const FakePeer& peer) {
    std::set<int> out;
    for (const Hash& asked : peer.asked) out.insert(asked[0]);
    return out;
  };
  const auto on_a = numbers(a), on_b = numbers(b), on_c = numbers(c);
  for (int n = 0; n < 40; ++n) EXPECT_TRUE(on_b.contains(n)) << n;
  for (int n = 40; n < 50; ++n) EXPECT_TRUE(on_c.contains(n)) << n;
  EXPECT_TRUE(on_a.empty() || *on_a.begin() >= 50);
  EXPECT_FALSE(on_a.empty()) << "unannounced hashes are spread over every peer";
  EXPECT_EQ(a.asked.size() + b.asked.size() + c.asked.size(), 110u);

  // An announcer that is not among the pass's peers leaves the choice open.
  rig.manager.add_to_queue(std::vector{hash_of(200)}, "gone");
  rig.fill({&a});
  EXPECT_EQ(a.asked.back(), hash_of(200));
}

// Only a peer that announced a hash is charged for not delivering it, and only while it is one of
// the pass's peers.
TEST(SyncManager, ChargesOnlyAnAnnouncerForATimeout) {
  struct Row {
    const char* name;
    std::string announcer;
    bool peer_still_listed;
    int penalties;
  };
  for (const Row& row : {Row{"announced", "a", true, 1}, Row{"announced by another", "z", true, 0},
                         Row{"nobody announced", "", true, 0}, Row{"announcer left", "a", false, 0}}) {
    SCOPED_TRACE(row.name);
    Rig rig;
    FakePeer a("a"), other("b");
    rig.manager.add_to_queue(std::vector{hash_of(1)}, row.announcer);
    rig.fill({&a});
    ASSERT_EQ(a.asked.size(), 1u);
    rig.clock.advance(31s);
    if (row.peer_still_listed) {
      rig.fill({&a});
    } else {
      rig.fill({&other});
    }
    EXPECT_EQ(a.penalties, row.penalties);
    EXPECT_EQ(other.penalties, 0);
  }
}

// Announcers beyond the first sixteen of a hash are not remembered: a flood of connections cannot
// grow the record, and such a peer asked for the hash is not charged.
TEST(SyncManager, RemembersAtMostSixteenAnnouncers) {
  Rig rig;
  for (std::size_t i = 0; i < kMaxAnnouncers; ++i) {
    rig.manager.add_to_queue(std::vector{hash_of(1)}, "early" + std::to_string(i));
  }
  rig.manager.add_to_queue(std::vector{hash_of(1)}, "late");
  FakePeer late("late");
  rig.fill({&late});
  rig.clock.advance(31s);
  rig.fill({&late});
  EXPECT_EQ(late.asked.size(), 2u);
  EXPECT_EQ(late.penalties, 0);
}

TEST(SyncManager, GivesAHashUpAfterThreeTimeouts) {
  Rig rig;
  FakePeer peer("a");
  rig.manager.add_to_queue(std::vector{hash_of(7)}, "a");
  rig.fill({&peer});
  for (int timeouts = 1; timeouts < kMaxTimeouts; ++timeouts) {
    rig.clock.advance(31s);
    rig.fill({&peer});  // expired, queued again and sent again at once
    ASSERT_EQ(peer.asked.size(), std::size_t(timeouts + 1));
    EXPECT_EQ(rig.manager.view().timeouts.at(hash_of(7)), timeouts);
  }
  rig.clock.advance(31s);
  rig.fill({&peer});
  EXPECT_EQ(peer.asked.size(), 3u);
  EXPECT_EQ(peer.penalties, 3);
  const auto view = rig.manager.view();
  EXPECT_TRUE(view.queue.empty());
  EXPECT_TRUE(view.in_flight.empty());
  EXPECT_TRUE(view.timeouts.empty());

  // A later announcement starts afresh.
  rig.manager.add_to_queue(std::vector{hash_of(7)}, "a");
  rig.fill({&peer});
  EXPECT_EQ(peer.asked.size(), 4u);
  EXPECT_TRUE(rig.manager.view().timeouts.empty());
}

TEST(SyncManager, LateBlockLeavesTheRequeuedHashQueued) {
  Rig rig;
  FakePeer failing("a", true);
  FakePeer good("b");
  rig.manager.add_to_queue(std::vector{hash_of(1)});
  rig.fill({&good});
  rig.clock.advance(31s);
  rig.fill({&failing});  // expires and stays queued
  rig.manager.on_block(hash_of(1));
  EXPECT_EQ(rig.manager.view().queue, std::vector{hash_of(1)});
  rig.fill({&good});
  EXPECT_EQ(good.asked.size(), 2u);
  rig.manager.on_block(hash_of(1));
  const auto view = rig.manager.view();
  EXPECT_TRUE(view.queue.empty());
  EXPECT_TRUE(view.in_flight.empty());
  EXPECT_TRUE(view.timeouts.empty());
}

TEST(SyncManager, DropsNewHashesWhileTheQueueIsFull) {
  Rig rig;
  const auto all = hashes(0, std::uint32_t(kMaxQueued) + 10);
  rig.manager.add_to_queue(all);
  auto view = rig.manager.view();
  ASSERT_EQ(view.queue.size(), kMaxQueued);
  EXPECT_EQ(view.queue.back(), all[kMaxQueued - 1]);

  FakePeer peer("a");
  rig.fill({&peer});  // 128 leave the queue
  rig.manager.add_to_queue(std::span(all).subspan(kMaxQueued));
  view = rig.manager.view();
  EXPECT_EQ(view.queue.size(), kMaxQueued - 128 + 10);
  EXPECT_EQ(view.queue.back(), all.back());
}

TEST(SyncManager, NothingHappensWithoutPeers) {
  Rig rig;
  rig.manager.add_to_queue(hashes(0, 3));
  rig.fill({});
  EXPECT_EQ(rig.manager.view().queue, hashes(0, 3));
}

}  // namespace
}  // namespace tarvel::syncmgr
