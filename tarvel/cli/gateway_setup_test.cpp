// The gateway command's start-up pieces, as tables.
#include "tarvel/cli/gateway_setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

// The pieces fall out for different reasons: "=x" has no name, "b=" no host, "c" no equals sign,
// and "e= " a host of blanks only. " d = h=2 " is cut at its first equals sign, so the second one
// stays in the host.
TEST(GatewayMapPairs, KeepsOnlyWholeNameHostPairs) {
  const auto entries = parse_gateway_map_pairs("a=h1,=x,b=,c, d = h=2 ,e= ");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[0].host, "h1");
  EXPECT_EQ(entries[1].name, "d");
  EXPECT_EQ(entries[1].host, "h=2");
  EXPECT_EQ(entries[1].flags, 0);
  EXPECT_EQ(parse_gateway_map_pairs("a=h1,=x,b=,c").size(), 1u);
  EXPECT_TRUE(parse_gateway_map_pairs(" ").empty());
}

// Each row takes away one more source. Characters are replaced one by one, so the double colon in
// "fd00::1" becomes two hyphens.
TEST(DefaultRelayName, MachineNameThenHostThenFixed) {
  EXPECT_EQ(default_relay_name("10.1.2.3", " box "), "box");
  EXPECT_EQ(default_relay_name("10.1.2.3", ""), "Tarvel-Relay-10-1-2-3");
  EXPECT_EQ(default_relay_name("fd00::1", ""), "Tarvel-Relay-fd00--1");
  EXPECT_EQ(default_relay_name(" ", ""), "Tarvel-Relay");
}

TEST(AdvertisedUrl, HostPortAndSchemeFromTheListenSide) {
  struct Row {
    bool tls;
    std::string listen_host, listen_address, ws_path, interface_ip, url;
  };
  for (const Row& row : std::vector<Row>{
           {false, "0.0.0.0", "0.0.0.0:8440", "/ws", "192.0.2.7", "ws://192.0.2.7:8440/ws"},
           {false, "0.0.0.0", "10.0.0.1:9000", "/ws", "192.0.2.7", "ws://192.0.2.7:9000/ws"},
           {true, " gw.example ", "0.0.0.0:8441", " /relay ", "", "wss://gw.example:8441/relay"},
           {false, "127.0.0.1", "127.0.0.1:8442", "/ws", "192.0.2.7", "ws://127.0.0.1:8442/ws"},
           // IPv6 hosts are bracketed, so the URL parses.
           {false, "::", "[::]:8440", "/ws", "", "ws://[::]:8440/ws"},
           {false, "fd00::5", "[fd00::5]:8440", "/ws", "", "ws://[fd00::5]:8440/ws"},
           {false, "", "no-port", "/ws", "", "ws://:443/ws"},
       }) {
    EXPECT_EQ(advertised_url(row.tls, row.listen_host, row.listen_address, row.ws_path, row.interface_ip), row.url);
  }
}

// The first port stays held for the whole test, so the search has to move on by one.
TEST(PickFirstFree, TakesTheNextPortAndKeepsItsListenerOpen) {
  testing::HeldPort taken;
  ASSERT_TRUE(taken.bound());
  const std::int64_t first = taken.port();
  {
    // The block releases the probed port again before the search needs it.
    testing::HeldPort next(static_cast<std::uint16_t>(first + 1));
    if (!next.bound()) GTEST_SKIP() << "the port after a free one is in use";
  }
  auto picked = pick_first_free("127.0.0.1", first, first + 1, nullptr);
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(picked->address, "127.0.0.1:" + std::to_string(first + 1));
  EXPECT_EQ(picked->listener->port(), first + 1);
  // Still held: nobody else can bind it before the gateway serves.
  EXPECT_FALSE(testing::HeldPort(static_cast<std::uint16_t>(first + 1)).bound());

  // The upper bound lies below the lower one and is raised to it, so just the held port is tried
  // and the message shows it twice.
  auto none = pick_first_free("127.0.0.1", first, first - 5, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("no free gateway ports on 127.0.0.1 in range {0}-{0}", first));
  const common::net::TlsServerFiles missing{"/nonexistent/cert.pem", "/nonexistent/key.pem"};
  // The files do not exist, so the search must end with the loader's error. Its wording is not
  // fixed here; the test only rules out the message about ports.
  auto bad_tls = pick_first_free("127.0.0.1", first + 2, first + 3, &missing);
  ASSERT_FALSE(bad_tls);
  EXPECT_EQ(bad_tls.error().message().find("no free gateway ports"), std::string::npos) << bad_tls.error().message();
}

TEST(GatewayState, FourKeysNoFinalNewlineMode0644) {
  // The offset of 3600 seconds shows up as "+01:00", and the 600 before it leaves no trace because
  // the time is written in whole seconds.
  GatewayState state{.listen_addr = "127.0.0.1:8440",
                     .advertise_url = "ws://127.0.0.1:8440/ws",
                     .ws_path = "/ws",
                     .started_at = common::Time::from_civil(2026, 1, 2, 3, 4, 5, 600, 3600)};
  const std::string expected = R"({
  "listen_addr": "127.0.0.1:8440",
  "advertise_url": "ws://127.0.0.1:8440/ws",
  "ws_path": "/ws",
  "started_at": "2026-01-02T03:04:05+01:00"
})";
  EXPECT_EQ(encode_gateway_state(state), expected);
  state.gateway_node_id = "ab";
  // The search text includes the closing brace, which pins the optional key to the last place.
  EXPECT_NE(encode_gateway_state(state).find("\n  \"gateway_node_id\": \"ab\"\n}"), std::string::npos);
  // Emptied again, so that the file written below must match the text without that key.
  state.gateway_node_id.clear();

  common::testing::TempDir dir;
  // The "new" directory does not exist yet, so the write has to create it.
  const std::filesystem::path path = dir.path() / "new" / "gateway_state.json";
  std::ostringstream out;
  write_gateway_state(path, state, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(testing::read_all(path), expected);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // The parent of this path is the regular file just written, so neither the directory nor the
  // file can be made. The call still returns normally, and the stream, empty until now, must begin
  // with the failure line.
  write_gateway_state(dir.path() / "new" / "gateway_state.json" / "below", state, out);
  EXPECT_EQ(out.str().rfind("gateway state write failed path=" + (path / "below").string() + " err=", 0), 0u) << out.str();
}

}  // namespace
}  // namespace tarvel::cli
