/*
 * Drives a Node through its public calls and checks what can be seen from outside: settings,
 * captured event lines, peer tables, the bytes on a connection and the threads of the process. The
 * fixture builds each node on a fake clock, a chosen interface list and an event sink that
 * collects lines, so time moves only when a test advances it. Tests about listening, stopping and
 * concurrent writing use real loopback sockets; those about registration use scripted connections.
 * Several tests depend on order: a thread snapshot comes before the node is made, and parameters
 * and interfaces are set before construction reads them.
 */
#include "tarvel/p2p/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/tcp.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;

// The ids of the process's threads.
std::set<std::string> thread_ids_of_process() {
  std::set<std::string> ids;
  // Linux lists one directory per thread here, named by its id, so the calling thread is in the
  // set too.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// How many of the process's threads were not running when `before` was read: those started since.
// A thread an earlier test left, ending meanwhile, changes nothing; the kernel hands out thread ids
// in turn and gives one again only once the count wraps, so a new thread does not pass for an old
// one.
std::size_t threads_started_since(const std::set<std::string>& before) {
  // A difference of sets, not of counts: with {10, 11} before and {10, 12} now the result is 1,
  // although there are two threads both times.
  return std::ranges::count_if(thread_ids_of_process(), [&](const std::string& id) { return !before.contains(id); });
}

// The callbacks given to a node capture this fixture, and its nodes share clock_, params_ and
// lines_. A node must therefore be a local of the test body, which ends before the fixture's
// members are destroyed.
class NodeTest : public ::testing::Test {
 protected:
  NodeEnv env() {
    NodeEnv env;
    env.clock = &clock_;
    env.events = [this](std::string_view line) {
      // The node may write events from threads of its own, so the sink and lines() share this
      // lock, and lines() hands out a copy.
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(line);
    };
    // Reads interfaces_ when the node asks, so a test has to fill it before the call that makes
    // the node look.
    env.interfaces = [this] { return common::Result<std::vector<common::net::IpAddress>>(interfaces_); };
    return env;
  }
  std::unique_ptr<Node> node(std::string listen = "", int min_peers = 8, std::vector<std::string> seeds = {},
                             store::DB* db = nullptr, std::string connect = "") {
    return std::make_unique<Node>(params_, NodeServices{.db = db}, std::move(listen), std::move(connect), min_peers, std::move(seeds),
                                  env());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }

  common::FakeClock clock_;
  params::ChainParams params_ = *params::active(params::empty_env());
  std::vector<common::net::IpAddress> interfaces_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

TEST_F(NodeTest, ConstructionDefaults) {
  // Zero makes the constructor derive the refill instead of taking it from the parameters. The
  // result lands in the fixture's params_, so later nodes of the same test see 500,000, not 0.
  params_.verify_budget_refill_per_s = 0;
  auto n = node("", -1);
  EXPECT_EQ(n->verify_budgets(), (VerifyBudgets{1'000'000, 500'000, 20, 200'000, 100'000}));
  EXPECT_EQ(params_.verify_budget_refill_per_s, 500'000u) << "the derived refill is written back";
  EXPECT_EQ(n->settings().min_peers, 8);
  EXPECT_EQ(n->settings().seeds, params_.seeds);
  EXPECT_EQ(n->settings().dns_seeds, params_.dns_seeds);
  EXPECT_EQ(n->addr_man(), nullptr);

  // A minimum of -1 became 8 at construction, whereas 0 is kept until start() turns it into 8.
  // Seeds passed in stay as given and are not replaced by those of the parameters.
  auto zero = node("", 0, {"10.0.0.1:28444"});
  EXPECT_EQ(zero->settings().min_peers, 0);
  ASSERT_TRUE(zero->start());
  EXPECT_EQ(zero->settings().min_peers, 8);
  EXPECT_EQ(zero->settings().seeds, std::vector<std::string>{"10.0.0.1:28444"});

  auto three = node("", 3);
  // Emptied after construction, so the list found after start() shows that start() itself fills it
  // in again.
  three->settings().dns_seeds.clear();
  ASSERT_TRUE(three->start());
  EXPECT_EQ(three->settings().min_peers, 3);
  EXPECT_EQ(three->settings().dns_seeds, params_.dns_seeds);
  EXPECT_FALSE(three->listen_address());
}

TEST_F(NodeTest, ListensOnPortZeroAndKnowsItsPort) {
  // Port 0 lets the system choose a free port, so the test cannot collide with another listener;
  // the real port is known only after start().
  auto n = node("127.0.0.1:0");
  EXPECT_FALSE(n->is_self_addr("127.0.0.1:28444"));
  ASSERT_TRUE(n->start());
  const auto address = n->listen_address();
  ASSERT_TRUE(address);
  const auto port = common::net::parse_port(common::net::split_host_port(*address)->port);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(n->is_self_addr("127.0.0.1:" + std::to_string(*port)));
  // A neighbouring port on the same host must not count as the node's own: for 40001 this asks
  // about 40000. Port 1 uses 2 instead, since one less would be 0.
  EXPECT_FALSE(n->is_self_addr("127.0.0.1:" + std::to_string(*port == 1 ? 2 : *port - 1)));
}

TEST_F(NodeTest, UsedPortFailsTheStartAndStartsNothing) {
  // Holds the port for the whole test, so the node's bind to the same address has to fail.
  auto holder = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::set<std::string> threads_before = thread_ids_of_process();
  auto n = node((*holder)->address());
  auto started = n->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(lines(), std::vector<std::string>{"listen failed addr=" + (*holder)->address() +
                                              " err=" + started.error().message() + "\n"});
  EXPECT_EQ(started.error().message(), "listen tcp " + (*holder)->address() + ": bind: address already in use");
  EXPECT_EQ(threads_started_since(threads_before), 0u);
  n->stop();
  EXPECT_FALSE(n->listen_address());
}

TEST_F(NodeTest, StopLeavesNoThread) {
  // Taken before the node exists, so threads started by its constructor would count as well.
  const std::set<std::string> threads_before = thread_ids_of_process();
  auto n = node("127.0.0.1:0");
  ASSERT_TRUE(n->start());
  const std::string address = *n->listen_address();
  std::vector<std::shared_ptr<Conn>> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = dial_tcp(address, seconds(5));
    ASSERT_TRUE(client) << client.error().message();
    clients.push_back(*client);
  }
  // A finished dial shows only that the kernel completed the connection, perhaps before the node
  // accepted it. Without this wait, stop() could run before the three peers are served and the
  // test would prove little.
  ASSERT_TRUE(common::testing::eventually([&] { return n->peer_count() >= 3; }))  // each with its handshake timer
      << "the node did not serve three peers within " << common::testing::kPatience.count() << " minutes";
  EXPECT_GT(threads_started_since(threads_before), 0u);
  n->stop();
  EXPECT_EQ(threads_started_since(threads_before), 0u) << "threads the node started outlive its stop";
  for (const auto& client : clients) {
    common::Bytes byte(1);
    EXPECT_FALSE(read_full(*client, byte)) << "stop closes every served peer";
  }
  EXPECT_FALSE(dial_tcp(address, seconds(5))) << "the listener is closed";
  // A second stop on a stopped node must return without harm.
  n->stop();
}

TEST_F(NodeTest, ConcurrentWritersProduceWholeFrames) {
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Dialling before accept() works on one thread because the kernel completes the connection from
  // the listener's backlog.
  auto client = dial_tcp((*listener)->address(), seconds(5));
  ASSERT_TRUE(client);
  auto server = (*listener)->accept();
  ASSERT_TRUE(server);
  auto n = node();
  const std::string remote = (*server)->remote_address();
  ASSERT_TRUE(n->register_peer(remote, *server, true, n->new_peer_policy()));

  constexpr int kFrames = 1000;
  auto writer = [&](std::uint8_t tag, std::size_t size) {
    for (int i = 0; i < kFrames; ++i) {
      common::Bytes payload(size, tag);
      // The first four bytes carry the frame's number and the rest the writer's tag: number 258
      // from 'a' gives 02 01 00 00, then 96 bytes of 'a'. A torn or mixed frame breaks the size,
      // the number or the last byte.
      common::store_le32(payload.data(), std::uint32_t(i));
      ASSERT_TRUE(n->write_peer(remote, **server, tag == 'a' ? "inv" : "block", payload));
    }
  };
  // A writer blocked on a full socket once the reader below has stopped (a failed assertion) ends
  // when its stop closes the connection.
  const auto writing = [&](std::uint8_t tag, std::size_t size) {
    // The tag and size are copied because they are gone once this lambda returns; writer and
    // server are locals of the test declared before the threads, so they outlive them.
    return std::jthread([&, tag, size](std::stop_token stop) {
      std::stop_callback closing(stop, [&] { (*server)->close(); });
      writer(tag, size);
    });
  };
  std::jthread small = writing('a', 100);
  std::jthread large = writing('b', 20'000);

  // One counter per command, since the two writers may interleave freely but each must stay in
  // order: inv 0, block 0, inv 1 passes, while inv 1 before inv 0 fails.
  std::uint32_t next[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    auto frame = read_frame_capped(**client, 0);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->magic, params_.magic);
    const int which = frame->command_text() == "inv" ? 0 : 1;
    ASSERT_EQ(frame->payload.size(), which == 0 ? 100u : 20'000u);
    EXPECT_EQ(common::load_le32(frame->payload.data()), next[which]++);
    EXPECT_EQ(frame->payload.back(), which == 0 ? 'a' : 'b');
  }
  // Joined explicitly because a jthread's destructor first requests a stop, which here would close
  // the connection under a writer still in its last call.
  small.join();
  large.join();
}

// Only a registered connection's writer writes to it: a frame for a connection the node has no
// outbox for fails as one for a closed connection, and nothing reaches it; nor once its entry is
// removed.
TEST_F(NodeTest, WritesOnlyToARegisteredPeer) {
  auto n = node();
  auto conn = std::make_shared<testing::ScriptedConn>();
  EXPECT_TRUE(common::testing::error_of(n->write_peer("198.51.100.7:28444", *conn, "verack", {})).is(kClosedError));
  auto other = std::make_shared<testing::ScriptedConn>();
  ASSERT_TRUE(n->register_peer("198.51.100.7:28444", other, true, nullptr));
  EXPECT_TRUE(common::testing::error_of(n->write_peer("198.51.100.7:28444", *conn, "verack", {})).is(kClosedError))
      << "another connection holds the entry";
  ASSERT_TRUE(n->write_peer("198.51.100.7:28444", *other, "verack", {}));
  // write_peer only queues the frame; waiting for the peer's writer here keeps the removal below
  // from racing with it.
  EXPECT_TRUE(other->wait_for_writes(1));
  n->unregister_peer("198.51.100.7:28444", other.get());
  EXPECT_TRUE(common::testing::error_of(n->write_peer("198.51.100.7:28444", *other, "verack", {})).is(kClosedError));
  EXPECT_TRUE(conn->writes().empty());
  EXPECT_EQ(other->writes().size(), 1u);
}

TEST_F(NodeTest, PeerTablesAndSnapshots) {
  auto n = node();
  EXPECT_TRUE(n->peers_snapshot().empty());
  EXPECT_EQ(common::to_json(n->peers_snapshot()).value(), "[]");

  auto conn = std::make_shared<testing::ScriptedConn>();
  auto policy = n->new_peer_policy();
  policy->set_last_cmd("tx");
  (void)policy->add_ban(25);
  ASSERT_TRUE(policy->consume_verify_budget(10));
  // Registered in the order .2, .1, .0, so the expected text also proves that the snapshot is
  // sorted by address. One connection serves three entries, as the address is the key.
  ASSERT_TRUE(n->register_peer("10.0.0.2:1", conn, false, policy));
  ASSERT_TRUE(n->register_peer("10.0.0.1:1", conn, true, nullptr));
  auto equal = n->new_peer_policy();
  ASSERT_TRUE(equal->consume_verify_budget(10));
  ASSERT_TRUE(n->register_peer("10.0.0.0:1", conn, true, equal));
  n->note_tx_rate_limit("10.0.0.2:1", clock_.steady_now() + seconds(10));

  EXPECT_EQ(n->peer_count(), 3u);
  const auto snapshot = n->peers_snapshot();
  EXPECT_EQ(common::to_json(snapshot).value(),
            R"([{"addr":"10.0.0.0:1","inbound":true,"ban_score":0,"last_cmd":"","last_ban_trigger":"",)"
            R"("tx_rate_limited":false},)"
            R"({"addr":"10.0.0.1:1","inbound":true,"ban_score":0,"last_cmd":"","last_ban_trigger":"",)"
            R"("tx_rate_limited":false},)"
            R"({"addr":"10.0.0.2:1","inbound":false,"ban_score":25,"last_cmd":"tx",)"
            R"("last_ban_trigger":"cmd=tx points=25 score=25","tx_rate_limited":true}])");
  // The peer registered without a policy is absent. The others hold 1,000,000 - 10 = 999,990
  // tokens, with no refill because the clock stands still, and the tie is listed by address.
  EXPECT_EQ(common::to_json(n->peer_verify_budgets()).value(),
            R"([{"last_ban_trigger":"","last_cmd":"","peer":"10.0.0.0:1","tokens":999990},)"
            R"({"last_ban_trigger":"cmd=tx points=25 score=25","last_cmd":"tx","peer":"10.0.0.2:1","tokens":999990}])");
  EXPECT_EQ(n->tx_rate_limit_stats(), (TxRateLimitStats{1, 1}));
  // The limit was set 10 seconds ahead, so after 11 the second number drops to 0 while the first
  // stays 1.
  clock_.advance(seconds(11));
  EXPECT_EQ(n->tx_rate_limit_stats(), (TxRateLimitStats{1, 0}));

  n->unregister_peer("10.0.0.2:1", conn.get());
  n->unregister_peer("10.9.9.9:1", conn.get());
  testing::ScriptedConn newer;
  n->unregister_peer("10.0.0.1:1", &newer);  // another connection's teardown leaves this entry
  auto addrs = n->peer_addrs();
  std::ranges::sort(addrs);
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.0:1", "10.0.0.1:1"}));

  n->stop();
  auto late = std::make_shared<testing::ScriptedConn>();
  EXPECT_FALSE(n->register_peer("10.0.0.3:1", late, true, nullptr));
  EXPECT_FALSE(late->write(common::Bytes{1})) << "a peer arriving during stop is closed";
}

TEST_F(NodeTest, TrustedPeersByHost) {
  // Trust goes by host alone: the ports asked about below differ from the configured ones, the
  // spaces around a seed are ignored, and the connect address counts too.
  auto n = node("", 8, {"203.0.113.7:28444", " seed.example:28444 "}, nullptr, "198.51.100.1:5");
  ASSERT_TRUE(n->start());
  EXPECT_TRUE(n->is_trusted_seed_peer("203.0.113.7:9999"));
  EXPECT_TRUE(n->is_trusted_seed_peer("198.51.100.1:1"));
  EXPECT_TRUE(n->is_trusted_seed_peer("seed.example:1"));
  EXPECT_FALSE(n->is_trusted_seed_peer("203.0.113.8:28444"));
  EXPECT_FALSE(n->is_trusted_seed_peer(":28444"));
  EXPECT_FALSE(n->is_trusted_seed_peer(""));
}

TEST_F(NodeTest, DialResultsReachTheBookAndTheBackoff) {
  common::testing::TempDir dir;
  auto db = store::open_with_backend(dir.path(), "filekv", 0, "", clock_);
  ASSERT_TRUE(db) << db.error().message();
  // A record of an address that turns out to be an interface of this machine.
  ASSERT_TRUE(db->put(common::as_bytes("b2:peer:192.0.2.55:28444"), common::as_bytes("{}")));
  // Must precede node(), because the constructor does the purge.
  interfaces_ = {*common::net::IpAddress::parse("192.0.2.55")};

  auto n = node("", 8, {}, &*db);
  ASSERT_NE(n->addr_man(), nullptr);
  EXPECT_EQ(n->addr_man()->size(), 0u) << "own addresses are purged at construction";

  const std::string peer = "10.1.2.3:28444";
  n->record_dial_failure(peer);
  EXPECT_FALSE(n->can_dial_now(peer).allowed);
  EXPECT_EQ(n->addr_man()->get_peer(peer)->fail_count, 1);
  // Clears the backoff and counts an attempt, but leaves last_success at 0; only
  // record_addr_success below dates it. The failure, this call and that one make three attempts.
  n->record_dial_success(peer);
  EXPECT_TRUE(n->can_dial_now(peer).allowed);
  EXPECT_EQ(n->addr_man()->get_peer(peer)->attempts, 2);
  EXPECT_EQ(n->addr_man()->get_peer(peer)->last_success, 0);
  n->record_addr_success(peer);
  EXPECT_EQ(n->addr_man()->get_peer(peer)->attempts, 3);
  EXPECT_EQ(n->addr_man()->get_peer(peer)->last_success, clock_.now().unix_seconds());

  // An address learned to be the node's own is never stored.
  n->remember_self_addr("198.51.100.99:1");
  // Offered with another port than the one remembered, so the refusal shows that own addresses are
  // matched by host.
  n->addr_man()->add_candidate("198.51.100.99:28444");
  EXPECT_FALSE(n->addr_man()->get_peer("198.51.100.99:28444"));
}

}  // namespace
}  // namespace tarvel::p2p
