#include "tarvel/p2p/tcp.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/net.h"
#include "common/net_addr.h"
#include "common/patience_test_support.h"
#include "common/thread_state_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;
using common::testing::error_of;
using common::testing::own_thread_id;
using common::testing::wait_until_blocked;

// More than a loopback connection buffers, at both ends together.
constexpr std::size_t kMoreThanBuffered = 64 * 1024 * 1024;

// The CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

Pair connected_pair() {
  Pair pair;
  auto listener = TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().message();
  pair.listener = std::move(*listener);
  auto client = dial_tcp(pair.listener->address(), seconds(5));
  EXPECT_TRUE(client) << client.error().message();
  auto server = pair.listener->accept();
  EXPECT_TRUE(server) << server.error().message();
  pair.client = *client;
  pair.server = *server;
  return pair;
}

// Closes both ends of `pair` once `patience` has passed, which ends a read or write that waits on
// them in vain: the test then fails instead of hanging.
common::testing::PatienceStop close_both_after(const Pair& pair,
                                               std::chrono::nanoseconds patience = common::testing::kPatience) {
  return common::testing::PatienceStop(
      [client = pair.client, server = pair.server] {
        client->close();
        server->close();
      },
      patience);
}

TEST(Tcp, ListenerOnPortZeroKnowsItsPortAndAddressesMatch) {
  Pair pair = connected_pair();
  EXPECT_NE(pair.listener->port(), 0);
  EXPECT_EQ(pair.listener->address(), "127.0.0.1:" + std::to_string(pair.listener->port()));
  EXPECT_EQ(pair.client->remote_address(), pair.listener->address());
  EXPECT_EQ(pair.server->local_address(), pair.listener->address());
  EXPECT_EQ(pair.server->remote_address(), pair.client->local_address());

  const common::Bytes hello = {'h', 'i', '!'};
  ASSERT_TRUE(pair.client->write(hello));
  common::Bytes got(3);
  ASSERT_TRUE(read_full(*pair.server, got));
  EXPECT_EQ(got, hello);
}

TEST(Tcp, EndOfStreamBeforeAndInsideARead) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.client->write(common::Bytes{1, 2}));
  pair.client->close();
  common::Bytes three(3);
  auto partial = read_full(*pair.server, three);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "unexpected EOF");
  auto nothing = read_full(*pair.server, three);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(kEofError));
}

// Parts larger than the socket buffers arrive whole and in order, empty parts adding nothing.
TEST(Tcp, GatheredWriteDeliversEveryPartInOrder) {
  Pair pair = connected_pair();
  std::vector<common::Bytes> parts = {common::Bytes(24, 0xA1), {}, common::Bytes(3'000'001, 0), {0xEE},
                                      common::Bytes(1'500'000, 0)};
  for (std::size_t i = 0; i < parts[2].size(); ++i) parts[2][i] = std::uint8_t(i * 7);
  for (std::size_t i = 0; i < parts[4].size(); ++i) parts[4][i] = std::uint8_t(i * 13 + 1);
  common::Bytes expected;
  for (const auto& part : parts) expected.insert(expected.end(), part.begin(), part.end());

  common::Bytes got(expected.size());
  const common::testing::PatienceStop patience = close_both_after(pair);
  std::thread reader([&] { EXPECT_TRUE(read_full(*pair.server, got)); });
  const std::vector<common::ByteSpan> spans(parts.begin(), parts.end());
  EXPECT_TRUE(pair.client->write_parts(spans));
  reader.join();
  EXPECT_TRUE(got == expected);
}

// A write larger than the socket holds finishes as the peer reads: once the socket is full the
// writer sleeps in the kernel, and room coming back wakes it. The reader starts once the writer
// sleeps (20 s at most), then reads it all, whole. After 60 s both ends are closed, which ends a
// write or read that waits in vain, and the test fails.
TEST(QueuePromises, AWriteLargerThanTheSocketHoldsFinishesAsThePeerReads) {
  Pair pair = connected_pair();
  common::Bytes sent(kMoreThanBuffered);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i * 7 + (i >> 20));
  const common::testing::PatienceStop patience = close_both_after(pair, seconds(60));
  std::atomic<pid_t> writer_tid{0};
  common::Status written;
  std::thread writer([&] {
    writer_tid = own_thread_id();
    written = pair.client->write(sent);
  });
  while (writer_tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(wait_until_blocked(writer_tid, seconds(20))) << "the writer never slept";

  common::Bytes got(sent.size());
  const common::Status read = read_full(*pair.server, got);
  writer.join();
  EXPECT_FALSE(patience.fired()) << "the write did not finish within 60 s of the peer reading";
  EXPECT_TRUE(written) << error_of(written).message();
  EXPECT_TRUE(read) << error_of(read).message();
  EXPECT_TRUE(got == sent) << "the bytes arrive whole";
}

// A write that waits for room sleeps: blocked for 3 s on a peer that reads nothing, it uses under a
// tenth of those 3 s of its thread's CPU time.
TEST(QueuePromises, AWriteThatWaitsForRoomSleeps) {
  Pair pair = connected_pair();
  const common::Bytes sent(kMoreThanBuffered, 3);
  std::atomic<pid_t> writer_tid{0};
  common::Status written;
  std::chrono::nanoseconds used{};
  std::thread writer([&] {
    const std::chrono::nanoseconds before = thread_cpu_time();
    writer_tid = own_thread_id();
    written = pair.client->write(sent);
    used = thread_cpu_time() - before;
  });
  while (writer_tid.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(seconds(3));
  pair.client->close();
  writer.join();
  EXPECT_TRUE(error_of(written).is(kClosedError));
  EXPECT_LT(used, std::chrono::milliseconds(300))
      << "the waiting write used " << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
      << " ms of CPU time in 3 s";
}

// A write blocked on a peer that does not read shows what the socket took so far; the count is
// every byte each send took, the blocked write's included.
TEST(Tcp, BytesAcceptedCountWhatEachSendTook) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.client->write(common::Bytes(1'000, 1)));
  EXPECT_EQ(pair.client->bytes_accepted(), 1'000u);
  std::atomic<bool> returned{false};
  common::Status blocked;
  std::thread writer([&] {
    blocked = pair.client->write(common::Bytes(kMoreThanBuffered, 2));
    returned = true;
  });
  EXPECT_TRUE(common::testing::eventually([&] { return pair.client->bytes_accepted() > 1'000u; }));
  EXPECT_FALSE(returned.load()) << "the write waits for the peer to read";
  EXPECT_LT(pair.client->bytes_accepted(), 1'000u + kMoreThanBuffered);
  pair.client->close();
  writer.join();
  EXPECT_TRUE(error_of(blocked).is(kClosedError));
}

TEST(Tcp, CloseFromAnotherThreadWakesABlockedReader) {
  Pair pair = connected_pair();
  std::atomic<pid_t> reader_tid{0};
  common::Status result;
  std::thread reader([&] {
    reader_tid = own_thread_id();
    common::Bytes buffer(1);
    result = read_full(*pair.server, buffer);
  });
  while (reader_tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(wait_until_blocked(reader_tid)) << "the reader never blocked";
  pair.server->close();
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kClosedError));
  EXPECT_TRUE(error_of(pair.server->write(common::Bytes{1})).is(kClosedError));
  pair.server->close();  // twice is harmless
}

TEST(Tcp, CloseWakesABlockedAccept) {
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<pid_t> tid{0};
  common::Result<std::shared_ptr<Conn>> accepted = std::unexpected(common::Error("not run"));
  std::thread acceptor([&] {
    tid = own_thread_id();
    accepted = (*listener)->accept();
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(wait_until_blocked(tid)) << "the accept never blocked";
  (*listener)->close();
  acceptor.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is(kClosedError));
}

TEST(Tcp, Errors) {
  auto first = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string taken = (*first)->address();
  auto second = TcpListener::listen(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_TRUE(second.error().is(common::net::kAddressInUseError));

  // A port nothing listens on: the one just released.
  const std::uint16_t port = (*first)->port();
  first->reset();
  auto refused = dial_tcp("127.0.0.1:" + std::to_string(port), seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  auto no_port = TcpListener::listen("127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(no_port.error().is(common::net::kAddressInUseError));
}

TEST(Tcp, ListensOnIpv6LoopbackWhenThereIsOne) {
  auto listener = TcpListener::listen("[::1]:0");
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message();
  EXPECT_EQ((*listener)->address(), common::net::join_host_port("::1", (*listener)->port()));
  auto client = dial_tcp((*listener)->address(), seconds(5));
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*listener)->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->remote_address(), (*client)->local_address());
}

}  // namespace
}  // namespace tarvel::p2p
