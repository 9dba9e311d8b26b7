/*
 * Runs the network layer over loopback connections and a socket pair: choosing a listen address,
 * carrying bytes, telling the kinds of ending apart, waking blocked calls, reporting listen and
 * dial errors, and TLS with a test certificate. connected_pair supplies the joined client and
 * server ends that several tests start from, plain or with TLS. Where one side would block the
 * other, accepting or reading runs on a second thread, which is joined before its results are
 * used.
 */
#include "common/net.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "common/tls_test_support.h"

namespace common::net {
namespace {

// "localhost" resolves to ::1 and 127.0.0.1 where the hosts file lists both, in either order.
TEST(PreferredListenAddress, TheFirstIpv4AddressElseTheFirst) {
  struct Case {
    std::vector<std::string> resolved;
    std::size_t chosen;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"}, 0},       {{"::1", "127.0.0.1"}, 1}, {{"::1"}, 0},
      {{"::1", "fe80::1", "10.0.0.2", "127.0.0.1"}, 2},            {{"::ffff:127.0.0.1", "::1"}, 0},
      {{"0.0.0.0"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preferred_listen_address(c.resolved), c.chosen) << ::testing::PrintToString(c.resolved);
  }
}

// Members are destroyed in reverse order, so both connections go before the listener that accepted
// the server end.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// client stays null when the dial fails.
Pair connected_pair(const TlsServerFiles* server_tls = nullptr, const TlsClientOptions* client_tls = nullptr) {
  Pair pair;
  // Port 0 lets the system choose a free port, which port() and address() then report.
  auto listener = Listener::listen("127.0.0.1:0", server_tls);
  EXPECT_TRUE(listener) << listener.error().message();
  pair.listener = std::move(*listener);
  EXPECT_NE(pair.listener->port(), 0);
  EXPECT_EQ(pair.listener->address(), "127.0.0.1:" + std::to_string(pair.listener->port()));
  // The TLS server handshakes on its first read, so accept on a thread while the client dials.
  std::thread acceptor([&] {
    auto conn = pair.listener->accept();
    EXPECT_TRUE(conn) << conn.error().message();
    pair.server = std::move(*conn);
  });
  auto client = dial("127.0.0.1", pair.listener->port(), testing::kPatience, client_tls);
  acceptor.join();
  EXPECT_TRUE(client) << client.error().message();
  if (client) pair.client = std::move(*client);
  return pair;
}

TEST(Conn, CarriesBytesBothWaysAndReportsTheEnds) {
  Pair pair = connected_pair();
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  // Split as "he" and "llo": one write_all of two pieces must arrive as a single run of five
  // bytes.
  const ByteSpan pieces[] = {ByteSpan(hello).first(2), ByteSpan(hello).subspan(2)};
  ASSERT_TRUE(pair.client->write_all(pieces));
  Bytes got(5);
  ASSERT_TRUE(pair.server->read_full(got));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(pair.server->remote_address(), pair.client->local_address());
  EXPECT_EQ(pair.client->remote_address(), pair.listener->address());

  ASSERT_TRUE(pair.server->write_all(ByteSpan(hello).first(3)));
  pair.server->close();
  // Three bytes were sent before the close, so a read of four ends partway. The next read finds
  // nothing left and gets the plain end of stream instead, and reading on the end that was closed
  // locally gives a third, separate error.
  Bytes four(4);
  auto short_read = pair.client->read_full(four);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().is(kUnexpectedEofError));
  Bytes one(1);
  auto at_end = pair.client->read_some(one);
  ASSERT_FALSE(at_end);
  EXPECT_TRUE(at_end.error().is(kEndOfStreamError));
  auto after_close = pair.server->read_some(one);
  ASSERT_FALSE(after_close);
  EXPECT_TRUE(after_close.error().is(kClosedConnectionError));
}

TEST(Conn, SocketPairCarriesBytesAndEnds) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  auto& [left, right] = *pair;
  const Bytes hello = {'h', 'i', '!'};
  ASSERT_TRUE(left->write_all(hello));
  Bytes got(3);
  ASSERT_TRUE(right->read_full(got));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(left->remote_address(), "socketpair");
  left->close();
  auto at_end = right->read_some(got);
  ASSERT_FALSE(at_end);
  EXPECT_TRUE(at_end.error().is(kEndOfStreamError));
}

// Runs `blocking` on a thread, calls `close` meanwhile, and returns whether `blocking` then failed
// with kClosedConnectionError.
template <typename Blocking, typename Close>
bool close_ends(Blocking blocking, Close close) {
  std::optional<bool> closed;
  std::thread waiting([&] {
    auto result = blocking();
    closed = !result && result.error().is(kClosedConnectionError);
  });
  // Nothing makes sure that blocking has begun by now, so a close before the call and one during
  // it must both give kClosedConnectionError.
  close();
  waiting.join();
  return *closed;
}

TEST(Conn, CloseWakesABlockedReaderAndAccept) {
  Pair pair = connected_pair();
  Bytes buffer(16);
  // The client sends nothing and stays open, so it is the local close that has to end this read.
  EXPECT_TRUE(close_ends([&] { return pair.server->read_some(buffer); }, [&] { pair.server->close(); }));
  auto listener = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(close_ends([&] { return (*listener)->accept(); }, [&] { (*listener)->close(); }));
}

TEST(Listener, RefusesBadAddressesAndBusyPorts) {
  auto bad = Listener::listen("127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_TRUE(bad.error().is(kListenError));
  EXPECT_FALSE(bad.error().is(kAddressInUseError));
  auto first = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto busy = Listener::listen((*first)->address());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp " + (*first)->address() + ": address already in use");
  EXPECT_TRUE(busy.error().is(kListenError));
  EXPECT_TRUE(busy.error().is(kAddressInUseError));
  // A certificate that cannot be read is no error of the socket.
  const TlsServerFiles missing{.cert_file = "/nonexistent/cert.pem", .key_file = "/nonexistent/key.pem"};
  auto unreadable = Listener::listen("127.0.0.1:0", &missing);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().is(kListenError));
}

TEST(Dial, RefusedConnectionNamesTheTarget) {
  // Declared outside the block so that the number outlives the listener: once the block ends, the
  // dial goes to a port where that listener no longer accepts.
  std::uint16_t port = 0;
  {
    auto listener = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    port = (*listener)->port();
  }
  auto conn = dial("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(Tls, VerifiedRoundTripAndRefusedName) {
  testing::TempDir dir;
  const auto certificate = testing::make_test_certificate();
  const auto [cert_file, key_file] = testing::write_test_certificate(certificate, dir.path());
  const TlsServerFiles files{cert_file, key_file};

  TlsClientOptions trusted;
  trusted.ca_pem = certificate.cert_pem;
  Pair pair = connected_pair(&files, &trusted);
  ASSERT_TRUE(pair.client && pair.server);
  Bytes ping = {1, 2, 3};
  // The server must read while the client writes, as its handshake waits for the first read. If an
  // assertion below returns early, the jthread's destructor requests stop and joins, and the
  // callback closes the connection so that read_full can't hold up that join. echo is declared
  // after pair, so it ends before the connections it uses are destroyed.
  std::jthread echo([&](std::stop_token stop) {
    std::stop_callback closing(stop, [&] { pair.server->close(); });  // a client that failed sends nothing
    Bytes got(3);
    ASSERT_TRUE(pair.server->read_full(got));
    ASSERT_TRUE(pair.server->write_all(got));
  });
  ASSERT_TRUE(pair.client->write_all(ping));
  Bytes back(3);
  ASSERT_TRUE(pair.client->read_full(back));
  echo.join();
  EXPECT_EQ(back, ping);

  // The certificate names localhost and 127.0.0.1, nothing else.
  auto listener = Listener::listen("127.0.0.1:0", &files);
  ASSERT_TRUE(listener);
  std::thread acceptor([&] {
    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn);
    Bytes one(1);
    EXPECT_FALSE((*conn)->read_some(one));  // the handshake fails on the server too
  });
  TlsClientOptions wrong_name = trusted;
  wrong_name.server_name = "gateway.invalid";
  auto refused = dial("127.0.0.1", (*listener)->port(), testing::kPatience, &wrong_name);
  // Joined before the assertion, because returning while a std::thread is still joinable would end
  // the whole program.
  acceptor.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("tls: ")) << refused.error().message();
}

}  // namespace
}  // namespace common::net
