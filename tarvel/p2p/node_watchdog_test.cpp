#include "tarvel/p2p/node_watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::NodeHarness;
using testing::past_the_chain;

// ---- settings and the drop count ----

TEST(StallWatchdog, UnusableSettingsAreReplacedAtStart) {
  const WatchdogSettings defaults;
  struct Row {
    const char* name;
    WatchdogSettings given;
    WatchdogSettings want;
  };
  const auto with = [](auto change) {
    WatchdogSettings s;
    change(s);
    return s;
  };
  const Row rows[] = {
      {"defaults stay", defaults, defaults},
      {"interval 0", with([](auto& s) { s.check_every = seconds(0); }), defaults},
      {"interval negative", with([](auto& s) { s.check_every = seconds(-5); }), defaults},
      {"interval kept", with([](auto& s) { s.check_every = seconds(7); }),
       with([](auto& s) { s.check_every = seconds(7); })},
      {"lag 0", with([](auto& s) { s.ibd_lag = 0; }), defaults},
      {"lag kept", with([](auto& s) { s.ibd_lag = 3; }), with([](auto& s) { s.ibd_lag = 3; })},
      {"drop 0", with([](auto& s) { s.drop_frac = 0; }), defaults},
      {"drop negative", with([](auto& s) { s.drop_frac = -0.2; }), defaults},
      {"drop 1.0", with([](auto& s) { s.drop_frac = 1.0; }), defaults},
      {"drop nan", with([](auto& s) { s.drop_frac = std::nan(""); }), defaults},
      {"drop 0.9 kept", with([](auto& s) { s.drop_frac = 0.9; }), with([](auto& s) { s.drop_frac = 0.9; })},
      {"drop 0.25 kept", with([](auto& s) { s.drop_frac = 0.25; }), with([](auto& s) { s.drop_frac = 0.25; })},
      {"rollback 0", with([](auto& s) { s.rollback_n = 0; }), defaults},
      {"rollback 3 kept", with([](auto& s) { s.rollback_n = 3; }), with([](auto& s) { s.rollback_n = 3; })},
      {"rollback spacing 0", with([](auto& s) { s.rollback_min = seconds(0); }), defaults},
      {"levels are never replaced",
       with([](auto& s) { s.level1_after = s.level2_after = s.level3_after = seconds(0); }),
       with([](auto& s) { s.level1_after = s.level2_after = s.level3_after = seconds(0); })},
  };
  for (const Row& row : rows) EXPECT_EQ(repaired(row.given), row.want) << row.name;
  EXPECT_EQ(defaults.check_every, minutes(5));
  EXPECT_EQ(defaults.ibd_lag, 200);
  EXPECT_EQ(defaults.drop_frac, 0.5);
  EXPECT_EQ(defaults.rollback_n, 1);
  EXPECT_EQ(defaults.rollback_min, hours(6));
}

TEST(StallWatchdog, DropsRoundHalfUpAndKeepOneOutboundPeer) {
  struct Row {
    std::size_t outbound;
    double fraction;
    std::size_t dropped;
  };
  const Row rows[] = {
      {8, 0.5, 4}, {3, 0.5, 2}, {2, 0.5, 1}, {1, 0.5, 0}, {0, 0.5, 0},
      {2, 0.9, 1},   // all but one
      {10, 0.9, 9},  // 9.5 rounds to 10, one stays
      {10, 0.01, 1},  // at least one
      {5, 0.3, 2},   // 1.5 rounds up
      {8, 0, 0},     // nothing asked
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outbound_drop_count(row.outbound, row.fraction), row.dropped)
        << row.outbound << " x " << row.fraction;
  }
}

// ---- the levels on the fake clock ----

// A node as the watchdog sees it, checked every 5 minutes of a fake clock from its start; a rewind
// it asks for takes the tip down.
struct Simulation {
  WatchdogView view{.tip = 100, .peers = 3, .remote_tip = 103};
  common::FakeClock clock;
  StallWatchdog watchdog{repaired({}), clock.steady_now()};
  std::vector<int> headers, drops, rewinds;  // the minutes at which each happened

  // Checks at every 5 minutes up to `last`; `before_check` may change the view first.
  void run_to(int last, const std::function<void(int minute, WatchdogView&)>& before_check = {}) {
    for (int minute = 5; minute <= last; minute += 5) {
      clock.advance(minutes(5));
      if (before_check) before_check(minute, view);
      const WatchdogActions actions = watchdog.check(clock.steady_now(), view);
      if (actions.ask_headers) headers.push_back(minute);
      if (actions.drop_outbound) drops.push_back(minute);
      if (actions.rewind_to) {
        EXPECT_EQ(*actions.rewind_to, std::max<std::int64_t>(0, view.tip - 1));
        rewinds.push_back(minute);
        view.tip = *actions.rewind_to;
      }
    }
  }
};

int first_or_never(const std::vector<int>& minutes) { return minutes.empty() ? -1 : minutes.front(); }

// The stall is measured from the first check (at 5 minutes), which records the tip: level 1 comes
// 30 minutes later, level 2 after 60 and level 3 after 120, the last two only while not catching
// up, and level 3 only within 6 blocks of the remote tip.
TEST(StallWatchdog, LevelsFollowTheStallAndTheLag) {
  struct Row {
    const char* name;
    std::size_t peers;
    std::int64_t remote_tip;  // the tip is 100
    int level1, level2, level3;  // minute of the first action, -1: never
  };
  const Row rows[] = {
      {"near the tip", 3, 103, 35, 65, 125},
      {"no peers", 0, 103, -1, -1, -1},
      {"remote tip unknown", 3, 0, 35, -1, -1},
      {"lag 201", 3, 301, 35, -1, -1},
      {"lag 200", 3, 300, 35, 65, -1},
      {"lag 7", 3, 107, 35, 65, -1},
      {"lag 6", 3, 106, 35, 65, 125},
      {"ahead of the remote tip", 3, 90, 35, 65, 125},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Simulation sim;
    sim.view.peers = row.peers;
    sim.view.remote_tip = row.remote_tip;
    sim.run_to(6 * 60);
    EXPECT_EQ(first_or_never(sim.headers), row.level1);
    EXPECT_EQ(first_or_never(sim.drops), row.level2);
    EXPECT_EQ(first_or_never(sim.rewinds), row.level3);
  }
}

TEST(StallWatchdog, OnlyARisingTipRestartsTheStall) {
  struct Row {
    const char* name;
    std::int64_t tip_at_20;  // from 100
    int level1;
  };
  const Row rows[] = {{"rises", 101, 50}, {"falls", 99, 35}, {"falls then climbs back", 99, 35}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Simulation sim;
    const bool climbs_back = std::string_view(row.name) == "falls then climbs back";
    sim.run_to(60, [&](int minute, WatchdogView& view) {
      if (minute == 20) view.tip = row.tip_at_20;
      if (climbs_back && minute == 25) view.tip = 100;  // back to the recorded tip, not above it
    });
    EXPECT_EQ(first_or_never(sim.headers), row.level1);
  }
}

// Level 1 repeats every check interval, level 2 every 15 minutes; a rewind restarts the stall, so
// every level counts again from it, and level 3 waits for its own spacing (6 hours).
TEST(StallWatchdog, EachLevelRepeatsAtItsOwnSpacing) {
  const auto every_5 = [](int from, int to) {
    std::vector<int> list;
    for (int minute = from; minute <= to; minute += 5) list.push_back(minute);
    return list;
  };
  Simulation sim;
  sim.run_to(500);
  std::vector<int> headers = every_5(35, 125);       // level 1 until the rewind
  const auto after = every_5(155, 485);              // 30 minutes into the new stall
  headers.insert(headers.end(), after.begin(), after.end());
  EXPECT_EQ(sim.headers, headers);
  EXPECT_EQ(sim.rewinds, (std::vector<int>{125, 485})) << "6 hours apart, though the stall reached 2 hours at 245";
  std::vector<int> drops = {65, 80, 95, 110, 125};
  for (int minute = 185; minute <= 485; minute += 15) drops.push_back(minute);
  EXPECT_EQ(sim.drops, drops);
  EXPECT_EQ(sim.view.tip, 98);
}

TEST(StallWatchdog, NoChainTipMeansNoCheck) {
  Simulation sim;
  sim.view.tip = -1;
  sim.run_to(4 * 60);
  EXPECT_TRUE(sim.headers.empty() && sim.drops.empty() && sim.rewinds.empty());
}

// A rewind at tip 0 targets 0, which leaves the chain as it is.
TEST(StallWatchdog, RewindNeverTargetsBelowGenesis) {
  Simulation sim;
  sim.view = {.tip = 0, .peers = 1, .remote_tip = 2};
  sim.run_to(125);
  EXPECT_EQ(sim.rewinds, std::vector<int>{125});
  EXPECT_EQ(sim.view.tip, 0);
}

// ---- the node's side ----

// Ten blocks accepted one by one, so that they can be rewound.
void grow_to(NodeHarness& h, std::size_t blocks) {
  past_the_chain(h.clock);
  while (h.chain_blocks.size() < blocks) {
    h.chain_blocks.push_back(h.factory().child(h.chain_blocks.back()));
    ASSERT_TRUE(h.chain().store_block(h.chain_blocks.back()));
  }
}

// Frames of `command` among those the node wrote to `conn`.
std::size_t frames_of(const testing::ScriptedConn& conn, std::string_view command) {
  testing::ScriptedConn replay(conn.written());
  std::size_t count = 0;
  while (auto frame = read_frame_capped(replay, 0)) count += frame->command_text() == command;
  return count;
}

// A node stuck at height 9 two blocks behind its peers, with three outbound peers and one inbound,
// checked every 5 minutes: getheaders to every peer from 35 minutes, two of the three outbound
// peers closed at 65 (the inbound one never), and at 125 a rewind by one block that forgets
// nothing, though seed following is set to prune, followed by getheaders from the new tip.
TEST(WatchdogNode, StuckNodeClimbsTheLevels) {
  NodeHarness h;
  grow_to(h, 10);
  Node& node = h.node();
  node.settings().sync_prune_detached = true;
  node.note_remote_tip(11);
  std::vector<std::shared_ptr<testing::ScriptedConn>> outbound;
  for (int i = 0; i < 3; ++i) {
    outbound.push_back(std::make_shared<testing::ScriptedConn>(common::Bytes{}, 1, fmt::format("10.{}.0.1:28444", i)));
    testing::register_ready_peer(node, outbound.back()->remote_address(), outbound.back(), false);
  }
  auto inbound = std::make_shared<testing::ScriptedConn>(common::Bytes{}, 1, "10.9.0.1:5000");
  testing::register_ready_peer(node, inbound->remote_address(), inbound, true);
  const auto closed_outbound = [&] {
    return std::ranges::count_if(outbound, [](const auto& conn) { return conn->closed(); });
  };

  const auto check_at = [&](int minute) {
    while (h.clock.steady_now() < common::Clock::SteadyTime{} + minutes(minute)) {
      h.clock.advance(minutes(5));
      node.watchdog_check();
    }
    for (const auto& conn : {outbound[0], outbound[1], outbound[2], inbound}) {
      EXPECT_TRUE(testing::drained(node, conn->remote_address()));
    }
  };
  check_at(30);
  EXPECT_EQ(frames_of(*inbound, cmd::kGetHeaders), 0u);
  check_at(35);
  const common::Bytes locator_at_9 = encode_get_headers(h.chain().locator().value(), Hash{});
  for (const auto& conn : {outbound[0], outbound[1], outbound[2], inbound}) {
    EXPECT_EQ(conn->written(), testing::framed(h.params().magic, cmd::kGetHeaders, locator_at_9));
  }
  check_at(60);
  EXPECT_EQ(closed_outbound(), 0);
  check_at(65);
  EXPECT_EQ(closed_outbound(), 2);
  EXPECT_FALSE(inbound->closed());
  EXPECT_EQ(h.log.with("[Watchdog] level=2").size(), 1u);
  EXPECT_EQ(h.events.with("peer watchdog drop remote=10.").size(), 2u);

  check_at(120);
  EXPECT_EQ(h.chain().read()->tip_height().value(), 9);
  const std::size_t sent_before = frames_of(*inbound, cmd::kGetHeaders);
  check_at(125);
  EXPECT_EQ(h.chain().read()->tip_height().value(), 8);
  const Hash detached = h.chain_blocks[9].header.hash_le();
  EXPECT_TRUE(h.chain().read()->get_bi(detached).value().has_value()) << "the detached block is still indexed";
  EXPECT_TRUE(h.chain().read()->raw_block_bytes(detached).value().has_value()) << "and still stored";
  EXPECT_EQ(frames_of(*inbound, cmd::kGetHeaders), sent_before + 2) << "level 1, then the request after the rewind";
  const common::Bytes after_rewind = testing::framed(h.params().magic, cmd::kGetHeaders,
                                                     encode_get_headers(h.chain().locator().value(), Hash{}));
  EXPECT_TRUE(inbound->written().size() >= after_rewind.size() &&
              std::equal(after_rewind.rbegin(), after_rewind.rend(), inbound->written().rbegin()))
      << "the last request carries the locator of the new tip";
  EXPECT_NE(h.log.wait_for("[Watchdog] level=3").find("rewinding to 8"), std::string::npos);
}

TEST(WatchdogNode, NoPeersNoActionHoweverLongTheStall) {
  NodeHarness h;
  grow_to(h, 3);
  h.node().note_remote_tip(3);
  for (int i = 0; i < 48; ++i) {
    h.clock.advance(minutes(5));
    h.node().watchdog_check();
  }
  EXPECT_TRUE(h.log.with("[Watchdog]").empty());
  EXPECT_EQ(h.chain().read()->tip_height().value(), 2);
}

// Over real loopback connections: a node stuck two blocks behind, with eight outbound peers it
// dialled (peer nodes on their own listeners), drops four of them at level 2; the other four stay
// connected, and maintenance does not redial loopback addresses.
TEST(WatchdogNode, StuckNodeDropsHalfItsOutboundPeersOverSockets) {
  NodeHarness stuck;
  std::vector<std::unique_ptr<NodeHarness>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<NodeHarness>());
    peers.back()->listen = "127.0.0.1:0";
    ASSERT_TRUE(peers.back()->node().start());
  }
  // Short levels keep the whole stall inside the peers' idle allowance (the peers never poll).
  stuck.node().settings().watchdog_level1_after = seconds(60);
  stuck.node().settings().watchdog_level2_after = seconds(120);
  ASSERT_TRUE(stuck.node().start());
  for (const auto& peer : peers) ASSERT_TRUE(stuck.node().dial_and_handle(*peer->node().listen_address()));
  stuck.events.wait_for("peer handshake ok", 8);
  ASSERT_EQ(stuck.node().peer_count(), 8u);
  stuck.node().note_remote_tip(2);

  stuck.node().watchdog_check();  // records the tip
  stuck.clock.advance(seconds(120));
  stuck.node().watchdog_check();

  const auto dropped = stuck.events.wait_for("peer watchdog drop", 4);
  const auto closed = stuck.events.wait_for("peer closed", 4);
  for (const auto& line : closed) EXPECT_NE(line.find("inbound=false"), std::string::npos) << line;
  EXPECT_EQ(stuck.node().peer_count(), 4u);
  EXPECT_EQ(stuck.events.with("peer watchdog drop").size(), 4u);
  for (const PeerSnapshot& peer : stuck.node().peers_snapshot()) {
    EXPECT_FALSE(peer.inbound);
    for (const auto& line : dropped) EXPECT_EQ(line.find(peer.addr + " "), std::string::npos) << line;
  }
  stuck.node().stop();
  for (auto& peer : peers) peer->node().stop();
}

// Start runs the watchdog as a task of its own, its interval repaired (0 becomes 5 minutes): the
// first check at 5 minutes records the tip, the second asks the peer for headers.
TEST(WatchdogNode, StartRunsTheWatchdogWhenEnabled) {
  struct IntervalClock final : common::Clock {
    common::FakeClock fake;
    std::mutex mu;
    std::condition_variable_any began;
    int interval_sleeps = 0;  // guarded by mu
    common::Time now() const override { return fake.now(); }
    SteadyTime steady_now() const override { return fake.steady_now(); }
    bool sleep(common::Duration duration, std::stop_token stop) override {
      if (duration == minutes(5)) {
        std::lock_guard lock(mu);
        ++interval_sleeps;
        began.notify_all();
      }
      return fake.sleep(duration, stop);
    }
    void wait_for_interval_sleeps(int count) {
      std::unique_lock lock(mu);
      began.wait(lock, [&] { return interval_sleeps >= count; });
    }
  };
  IntervalClock clock;
  NodeHarness h;
  grow_to(h, 3);
  NodeEnv env;
  env.clock = &clock;
  env.log = h.log.sink();
  env.events = h.events.sink();
  env.interfaces = [] { return common::Result<std::vector<common::net::IpAddress>>(std::vector<common::net::IpAddress>{}); };
  env.dial = testing::loopback_only_dial;
  env.resolve = testing::no_names;
  Node node(h.params(), h.services, "", "", 1, {}, env);
  node.settings().watchdog_enable = true;
  node.settings().watchdog_check_every = seconds(0);
  node.settings().watchdog_level1_after = minutes(5);
  node.note_remote_tip(2);
  auto [near, far] = testing::socket_pair();
  testing::register_ready_peer(node, "10.1.0.1:28444", near, false);
  ASSERT_TRUE(node.start());

  // Each advance waits until the watchdog has begun its next wait, and until the node's three
  // tasks (maintenance, self-heal, watchdog) are all asleep, so that the wait counts from before it.
  for (int tick = 1; tick <= 2; ++tick) {
    clock.wait_for_interval_sleeps(tick);
    clock.fake.wait_for_sleepers(3);
    clock.fake.advance(minutes(5));
  }
  const auto frame = read_frame_capped(*far, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->command_text(), cmd::kGetHeaders);
  EXPECT_EQ(h.log.with("[Watchdog] level=1").size(), 1u);
  node.stop();
}

}  // namespace
}  // namespace tarvel::p2p
