#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "common/mutex.h"
#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::NodeHarness;

// A clock for whole maintenance cycles: the 150 ms pauses between dials pass at once (and are
// counted), longer waits (the connection timers) last until the node stops.
class PauseSkippingClock final : public common::Clock {
 public:
  common::Time now() const override {
    common::MutexLock lock(mu_);
    return common::Time::from_unix(1'700'000'000) + skipped_;
  }
  SteadyTime steady_now() const override {
    common::MutexLock lock(mu_);
    return SteadyTime{} + skipped_;
  }
  bool sleep(common::Duration duration, std::stop_token stop = {}) override {
    if (duration <= milliseconds(150)) {
      common::MutexLock lock(mu_);
      skipped_ += duration;
      return !stop.stop_requested();
    }
    std::mutex waiting;
    std::unique_lock lock(waiting);
    std::condition_variable_any never;
    never.wait(lock, stop, [] { return false; });
    return false;
  }
  common::Duration skipped() const {
    common::MutexLock lock(mu_);
    return skipped_;
  }

 private:
  mutable common::Mutex mu_;
  common::Duration skipped_ GUARDED_BY(mu_){};
};

// Candidates from 10.0.0.0/8 dial one loopback listener, which accepts nothing: the kernel
// completes each connect, and the node's outbound peer waits for a version that never comes.
// Loopback addresses are dialled as they are.
struct LoopbackNet {
  LoopbackNet() : listener(TcpListener::listen("127.0.0.1:0").value()) {}
  Dialer dialer() {
    return [this](std::string_view address, milliseconds timeout) -> common::Result<std::shared_ptr<Conn>> {
      {
        common::MutexLock lock(mu);
        dialled.emplace_back(address);
      }
      if (address.starts_with("127.")) return dial_tcp(address, timeout);
      if (!address.starts_with("10.")) return common::fail("unreachable {}", address);
      auto conn = dial_tcp(listener->address(), timeout);
      if (!conn) return std::unexpected(conn.error());
      return std::make_shared<testing::RenamedConn>(*conn, std::string(address));
    };
  }
  std::vector<std::string> dialled_addresses() {
    common::MutexLock lock(mu);
    return dialled;
  }

  std::unique_ptr<TcpListener> listener;
  common::Mutex mu;
  std::vector<std::string> dialled GUARDED_BY(mu);
};

// A resolver that answers from a table and counts its calls; a missing name does not resolve.
struct TableResolver {
  std::map<std::string, std::vector<common::net::IpAddress>, std::less<>> names;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  HostResolver resolver() const {
    return [names = names, calls = calls](std::string_view host) -> common::Result<std::vector<common::net::IpAddress>> {
      ++*calls;
      const auto found = names.find(host);
      if (found == names.end()) return common::fail("no such host {}", host);
      return found->second;
    };
  }
};

common::net::IpAddress ip(std::string_view text) { return common::net::IpAddress::parse(text).value(); }

std::vector<std::string> seeds(int count, int first_group = 1) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(fmt::format("10.{}.0.1:28444", first_group + i));
  return list;
}

// The candidate sources in order, each address once, at most n; portless seeds take the default
// port. Learned addresses (book, manifest, DNS seeds) must be dialable; the configured seeds, which
// the operator named, may be of any range, and those left out are said once with the reason.
TEST(Maintenance, CandidatesComeFromEverySourceInOrder) {
  TableResolver table;
  table.names["seed.example"] = {ip("10.1.0.1"), ip("2001:db8::1")};
  table.names["dns.example"] = {ip("10.2.0.1"), ip("10.1.0.1"), ip("127.0.0.9")};
  NodeHarness h;
  h.resolve = table.resolver();
  Node& node = h.node();
  node.remember_self_addr("192.0.2.5:1");
  node.addr_man()->add_candidate("10.9.0.1:28444");
  node.settings().manifest_seeds = [] {
    return std::vector<std::string>{"10.5.0.1:28444", "manifest.example:1", "127.0.0.5:1"};
  };
  node.settings().seeds = {" 10.0.0.1 ", "seed.example:28555", "nowhere.example", "127.0.0.1:28444",
                           "192.0.2.5",  "10.3.0.1:x"};
  node.settings().dns_seeds = {"dns.example"};
  const std::vector<std::string> all{"10.9.0.1:28444",  "10.5.0.1:28444", "10.0.0.1:28444", "10.1.0.1:28555",
                                     "[2001:db8::1]:28555", "127.0.0.1:28444", "10.2.0.1:28444", "10.1.0.1:28444"};
  EXPECT_EQ(node.bootstrap_candidates(128), all);
  EXPECT_EQ(node.bootstrap_candidates(128), all);
  EXPECT_EQ(node.bootstrap_candidates(3), std::vector<std::string>(all.begin(), all.begin() + 3));
  EXPECT_TRUE(node.bootstrap_candidates(0).empty());
  EXPECT_EQ(h.events.with("seed skipped "),
            (std::vector<std::string>{"seed skipped addr=nowhere.example:28444 reason=no such host nowhere.example",
                                      "seed skipped addr=192.0.2.5:28444 reason=own address",
                                      "seed skipped addr=10.3.0.1:x reason=not an ip:port"}));
}

// DNS seeds are resolved once per 600 s while they give addresses, and stop growing at 64.
TEST(Maintenance, DnsSeedsAreCachedAndCapped) {
  TableResolver table;
  for (int i = 0; i < 100; ++i) table.names["many.example"].push_back(common::net::IpAddress::v4(10, 3, 0, std::uint8_t(i)));
  table.names["late.example"] = {ip("10.4.0.1")};
  NodeHarness h;
  h.resolve = table.resolver();
  h.node().settings().dns_seeds = {"many.example", "late.example"};
  const auto first = h.node().expand_dns_seeds();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(*table.calls, 1) << "the walk stopped before the second name";
  h.clock.advance(seconds(599));
  EXPECT_EQ(h.node().expand_dns_seeds(), first);
  EXPECT_EQ(*table.calls, 1);
  h.clock.advance(seconds(2));
  (void)h.node().expand_dns_seeds();
  EXPECT_EQ(*table.calls, 2);
}

// A resolver that does not answer is given up after 5 s of the node's clock; the seed is then
// skipped with that reason.
TEST(Maintenance, AHangingResolverIsGivenUpAfterFiveSeconds) {
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  NodeHarness h;
  h.resolve = [gate](std::string_view) -> common::Result<std::vector<common::net::IpAddress>> {
    std::unique_lock lock(gate->mu);
    gate->opened.wait(lock, [&] { return gate->open; });
    return std::vector<common::net::IpAddress>{ip("10.1.0.1")};
  };
  h.node().settings().seeds = {"slow.example"};
  std::vector<std::string> expanded;
  std::thread caller([&] { expanded = h.node().expand_seeds(); });
  h.clock.wait_for_sleepers(1);
  h.clock.advance(seconds(5));
  caller.join();
  EXPECT_TRUE(expanded.empty());
  EXPECT_EQ(h.events.with("seed skipped "), std::vector<std::string>{"seed skipped addr=slow.example:28444 "
                                                                    "reason=lookup slow.example: no answer within 5s"});
  std::lock_guard lock(gate->mu);
  gate->open = true;
  gate->opened.notify_all();
}

struct CycleRig {
  explicit CycleRig(int min_peers) {
    NodeEnv env;
    env.clock = &clock;
    env.events = events.sink();
    env.log = [](std::string_view) {};
    env.interfaces = [] { return common::Result<std::vector<common::net::IpAddress>>(std::vector<common::net::IpAddress>{}); };
    env.dial = net.dialer();
    env.resolve = testing::no_names;
    params.seeds.clear();
    params.dns_seeds.clear();
    node = std::make_unique<Node>(params, NodeServices{}, "", "", min_peers, std::vector<std::string>{}, env);
  }
  ~CycleRig() { node->stop(); }
  // Registers `count` connected peers that no handler runs.
  void connect(int count, bool inbound, int first_group = 100) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(node->register_peer(fmt::format("10.{}.0.9:28444", first_group + i),
                                      std::make_shared<testing::ScriptedConn>(), inbound, nullptr));
    }
  }

  PauseSkippingClock clock;
  LoopbackNet net;
  testing::Lines events;
  params::ChainParams params = chain::testing::easy_params();
  std::unique_ptr<Node> node;
};

// The first pass stops at min(missing, 3) successes; a dial skipped for back-off counts as one and
// still pauses 150 ms.
TEST(Maintenance, FirstPassSucceedsAtMostMinOfMissingAndThree) {
  for (const auto& [connected, successes] : {std::pair{6, 2}, std::pair{1, 3}}) {
    CycleRig rig(8);
    rig.connect(connected, /*inbound=*/true);
    rig.node->settings().seeds = seeds(6);
    const Node::MaintainCycle cycle = rig.node->maintain_once();
    EXPECT_EQ(cycle.candidates, 6u);
    EXPECT_EQ(cycle.first_pass_successes, successes) << connected;
  }

  CycleRig rig(2);
  rig.connect(1, /*inbound=*/true);
  rig.node->settings().seeds = {"10.4.0.1:28444"};
  rig.node->record_dial_failure("10.4.0.1:28444");
  EXPECT_EQ(rig.node->maintain_once(), (Node::MaintainCycle{1, 1, 1})) << "the second pass skips it too";
  EXPECT_EQ(rig.events.with("dial skipped backoff addr=10.4.0.1:28444 until=2023-11-14T22:13:35Z").size(), 2u);
  EXPECT_TRUE(rig.net.dialled_addresses().empty());
  EXPECT_EQ(rig.clock.skipped(), milliseconds(300)) << "one pause in each pass";
}

// A candidate of an outbound peer's network group waits for the second pass.
TEST(Maintenance, SameGroupIsSkippedInTheFirstPassOnly) {
  CycleRig rig(2);
  rig.connect(1, /*inbound=*/false, /*first_group=*/1);  // 10.1.0.9
  rig.node->settings().seeds = {"10.1.0.1"};
  EXPECT_EQ(rig.node->maintain_once(), (Node::MaintainCycle{1, 0, 1}));
  EXPECT_EQ(rig.net.dialled_addresses(), std::vector<std::string>{"10.1.0.1:28444"});
  EXPECT_EQ(rig.events.with("dial tcp ok addr=10.1.0.1:28444 local=127.0.0.1:").size(), 1u);
}

// A seed the operator names on loopback (a miner beside its node) is dialled, and once: the
// second pass finds the connection it dialled still open.
TEST(Maintenance, OperatorSeedsAreDialledWhateverTheirRange) {
  CycleRig rig(8);
  const auto seed = TcpListener::listen("127.0.0.1:0").value();
  rig.node->settings().seeds = {seed->address()};
  EXPECT_EQ(rig.node->maintain_once().candidates, 1u);
  ASSERT_EQ(rig.events.with("dial tcp ok addr=" + seed->address()).size(), 1u);
  EXPECT_EQ(rig.events.with("dial skipped already-connected addr=" + seed->address()).size(), 1u);
  EXPECT_TRUE(seed->accept());
}

// The connect address is redialled as soon as the connection dialled to it is gone, though another
// peer is connected; while that connection is open it is left alone, and once the peer is down for
// good its dials wait their back-off like any other.
TEST(Maintenance, ConnectAddressIsRedialledWheneverItsConnectionIsGone) {
  CycleRig rig(8);
  rig.connect(1, /*inbound=*/true);
  auto peer = TcpListener::listen("127.0.0.1:0").value();
  const std::string address = peer->address();
  rig.node->settings().connect_addr = address;
  const auto dials = [&] { return rig.events.with("dial tcp ok addr=" + address).size(); };

  (void)rig.node->maintain_once();
  ASSERT_EQ(dials(), 1u);
  const auto first = peer->accept().value();
  (void)rig.node->maintain_once();
  EXPECT_EQ(dials(), 1u);
  EXPECT_TRUE(rig.events.with("dial skipped").empty()) << "an open connection is not even tried";

  first->close();  // the peer restarts
  rig.events.wait_for("peer closed remote=" + address);
  (void)rig.node->maintain_once();
  ASSERT_EQ(dials(), 2u);
  const auto second = peer->accept().value();

  peer.reset();  // and stays down
  second->close();
  rig.events.wait_for("peer closed remote=" + address, 2);
  (void)rig.node->maintain_once();
  (void)rig.node->maintain_once();
  EXPECT_EQ(rig.events.with("dial tcp failed addr=" + address).size(), 1u);
  EXPECT_EQ(rig.events.with("dial skipped backoff addr=" + address).size(), 1u);
}

// "getaddr" goes to a connected peer only while peers are missing, at most every 600 s; a full set
// computes no candidate at all.
TEST(Maintenance, GetAddrOnlyWhilePeersAreMissing) {
  NodeHarness h;
  Node& node = h.node();
  node.settings().min_peers = 1;
  auto peer = std::make_shared<testing::ScriptedConn>();
  ASSERT_TRUE(node.register_peer("10.7.0.1:28444", peer, true, nullptr));
  node.settings().seeds = seeds(2);
  EXPECT_EQ(node.maintain_once(), Node::MaintainCycle{});
  EXPECT_TRUE(peer->writes().empty());

  node.settings().min_peers = 2;
  node.settings().seeds.clear();
  (void)node.maintain_once();
  (void)node.maintain_once();
  ASSERT_TRUE(peer->wait_for_writes(1));
  EXPECT_EQ(peer->written(), h.frame(cmd::kGetAddr)) << "the first cycle asked nothing";
  EXPECT_EQ(node.addr_stats().getaddr_sent, 1u);
  h.clock.advance(seconds(600));
  (void)node.maintain_once();
  EXPECT_EQ(node.addr_stats().getaddr_sent, 2u);
}

// Ten outbound peers, three of one network group, eight wanted: two of the three are closed.
TEST(Maintenance, SelfHealDropsGroupDuplicates) {
  CycleRig rig(8);
  std::vector<std::shared_ptr<testing::ScriptedConn>> conns;
  for (const std::string remote : {"10.1.0.1:1", "10.1.0.2:1", "10.1.0.3:1", "10.2.0.1:1", "10.3.0.1:1",
                                   "10.4.0.1:1", "10.5.0.1:1", "10.6.0.1:1", "10.7.0.1:1", "10.8.0.1:1"}) {
    conns.push_back(std::make_shared<testing::ScriptedConn>());
    ASSERT_TRUE(rig.node->register_peer(remote, conns.back(), false, nullptr));
  }
  rig.node->rebalance_outbound_peers();
  EXPECT_EQ(rig.events.all(), (std::vector<std::string>{"peer self-heal drop remote=10.1.0.2:1 reason=group-dup",
                                                        "peer self-heal drop remote=10.1.0.3:1 reason=group-dup"}));
  EXPECT_TRUE(conns[0]->write(common::Bytes{1}));
  EXPECT_FALSE(conns[1]->write(common::Bytes{1}));
  EXPECT_FALSE(conns[2]->write(common::Bytes{1}));
}

}  // namespace
}  // namespace tarvel::p2p
