/*
 * Tests the metrics endpoint over real loopback connections, so that the status line, headers and
 * body are checked as a client receives them. The helpers start a server on a free port and fetch
 * one answer as raw text. The tests then cover the exposition, the exact path, a port already in
 * use and the header timeout, the last on a fake clock so that no real waiting is needed.
 */
#include "tarvel/node/metrics/server.h"

#include <gtest/gtest.h>

#include "common/clock_test_support.h"
#include "common/net.h"
#include "common/quiet_close_test_support.h"

namespace tarvel::metrics {
namespace {

using namespace std::chrono_literals;

// One parsed reply. A status of 0 means that no complete head was received.
struct Answer {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Sends one request that asks the server to close, and reads until it does.
Answer fetch(const common::http::Server& server, std::string_view method, std::string_view target) {
  auto conn = common::net::dial("127.0.0.1", server.port(), 10s);
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function; the explicit
  // return below ends the call instead.
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  const std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                                          method, target);
  EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)));
  std::string raw;
  common::Bytes chunk(4096);
  while (auto n = (*conn)->read_some(chunk)) raw.append(chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
  const auto split = raw.find("\r\n\r\n");
  EXPECT_NE(split, std::string::npos) << raw;
  if (split == std::string::npos) return {};
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight characters of the version
  // and a space. The body starts 4 past the split, after the blank line.
  return Answer{unsigned(std::stoul(raw.substr(9, 3))), raw.substr(0, split), raw.substr(split + 4)};
}

std::unique_ptr<common::http::Server> start(const Cells& cells, common::Clock& clock = common::real_clock()) {
  // Port 0 lets the system choose, so tests do not collide on a fixed port; fetch asks the server
  // which one it got.
  auto server = start_server("127.0.0.1:0", cells, clock);
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

TEST(MetricsServer, ServesEveryCellInTableOrder) {
  Cells cells;
  auto server = start(cells);
  ASSERT_TRUE(server);

  const Answer fresh = fetch(*server, "GET", "/metrics");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(fresh.body.starts_with("# HELP tarvel_p2p_peer_count Number of active P2P peers\n"
                                     "# TYPE tarvel_p2p_peer_count gauge\n"
                                     "tarvel_p2p_peer_count 0\n"));
  // 18 series of three lines each make 54.
  EXPECT_EQ(std::count(fresh.body.begin(), fresh.body.end(), '\n'), 54);
  EXPECT_TRUE(fresh.body.ends_with("# HELP tarvel_p2p_addr_dropped_total Total addr entries dropped (invalid/overlimit)\n"
                                   "# TYPE tarvel_p2p_addr_dropped_total counter\n"
                                   "tarvel_p2p_addr_dropped_total 0\n"));

  // A negative value and the largest signed 64-bit value show that cells are printed signed and in
  // full width.
  cells.set(Series::kChainHeight, -1);
  cells.set(Series::kMempoolRejectedLowFeeTotal, 9'223'372'036'854'775'807);
  cells.set(Series::kP2pHardBanActiveCidr24, 3);
  // Neither the method nor a query string changes the answer.
  const Answer updated = fetch(*server, "POST", "/metrics?format=text");
  EXPECT_EQ(updated.status, 200);
  EXPECT_NE(updated.body.find("\ntarvel_chain_height -1\n"), std::string::npos);
  EXPECT_NE(updated.body.find("\ntarvel_mempool_rejected_lowfee_total 9223372036854775807\n"), std::string::npos);
  EXPECT_NE(updated.body.find("# HELP tarvel_p2p_hardban_active_cidr24 Number of currently active hard-banned IPv4 /24 "
                              "ranges\n# TYPE tarvel_p2p_hardban_active_cidr24 gauge\ntarvel_p2p_hardban_active_cidr24 3\n"),
            std::string::npos);
  EXPECT_EQ(cells.exposition(), updated.body);
}

TEST(MetricsServer, OnlyTheExactPathIsServed) {
  Cells cells;
  auto server = start(cells);
  ASSERT_TRUE(server);
  for (std::string_view target : {"/metrics/", "/", "/metricsx", "/Metrics"}) {
    const Answer answer = fetch(*server, "GET", target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "404 page not found\n");
  }
}

TEST(MetricsServer, SecondStartOnTheSameAddressFailsAtOnce) {
  Cells cells;
  auto first = start(cells);
  ASSERT_TRUE(first);
  // The first server's address carries the port it really got, so this start meets a listener that
  // is still open.
  auto second = start_server(first->address(), cells);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos) << second.error().message();
}

TEST(MetricsServer, SilentClientIsClosedByTheHeaderTimeout) {
  common::FakeClock fake;
  common::testing::SleepCountingClock clock(fake);
  Cells cells;
  auto server = start(cells, clock);
  ASSERT_TRUE(server);
  auto conn = common::net::dial("127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn);
  // The blank line that ends a request head is left out, so the server keeps waiting for headers.
  ASSERT_TRUE((*conn)->write_all(common::as_bytes("GET /metrics HTTP/1.1\r\n")));

  // The default header timeout, counted from the accept.
  EXPECT_EQ(common::testing::advance_until_closed(clock, **conn, 10s), 10s);
}

}  // namespace
}  // namespace tarvel::metrics
