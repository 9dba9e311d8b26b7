#include "tarvel/relay/gateway_discovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using namespace std::chrono_literals;
using testing::ServedGateway;
using common::testing::error_of;

// Maps are signed for this value and must be read with the same one; a test passes kMagic + 1 to
// stand for another network.
constexpr std::uint32_t kMagic = 4107446721;

// The logger's callback captures this, so the object has to stay where it was built. The lines and
// the mutex are declared before the logger so that they exist by the time it can write. Stored
// lines keep their trailing newline, which the expected texts below therefore include.
struct CapturedLog {
  std::vector<std::string> lines;
  std::mutex mu;
  common::Logger logger{[this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }};
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch in the caller.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Masks off the file type and keeps the nine permission bits. A failed stat is reported but does
// not end the test; the zeroed struct then gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(GatewayUrls, UniqueUrlsTrimsAndKeepsFirstSeen) {
  EXPECT_EQ(unique_urls({"  a ", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  // Comparison happens after trimming: "b " equals the earlier "b" and is dropped, and a lone tab
  // trims to nothing.
  EXPECT_EQ(unique_urls({"\t", "b", " a", "b "}), (std::vector<std::string>{"b", "a"}));
}

TEST(GatewayUrls, ExpandsHostsWssFirst) {
  const auto preferred = expand_relay_hosts_to_urls({"H"}, {}, true);
  // One portless URL plus the eleven ports 8440 to 8450 makes 12 per scheme, and two schemes make
  // 24. The wss block fills indexes 0 to 11 and the ws block 12 to 23.
  ASSERT_EQ(preferred.size(), 24u);
  EXPECT_EQ(preferred[0], "wss://H/ws");
  EXPECT_EQ(preferred[1], "wss://H:8440/ws");
  EXPECT_EQ(preferred[11], "wss://H:8450/ws");
  EXPECT_EQ(preferred[12], "ws://H/ws");
  EXPECT_EQ(preferred[13], "ws://H:8440/ws");
  EXPECT_EQ(preferred[23], "ws://H:8450/ws");

  // Edge cases of the port range and host list: an end below the start leaves just the start port,
  // 0 to 0 means 8440 to 8450, an IPv6 host is inserted without brackets, and hosts are trimmed
  // and deduplicated. Both URLs of one host come before those of the next.
  const struct {
    std::vector<std::string> hosts;
    RelayPortRange ports;
    bool prefer;
    std::vector<std::string> urls;
  } cases[] = {
      {{"h"}, {8445, 8441}, false, {"wss://h:8445/ws", "ws://h:8445/ws"}},
      {{"h"}, {0, 0}, false, expand_relay_hosts_to_urls({"h"}, {8440, 8450}, false)},
      {{"::1"}, {7, 7}, true, {"wss://::1:7/ws", "ws://::1:7/ws"}},
      {{"h", " h ", "", "g"}, {7, 7}, false, {"wss://h:7/ws", "ws://h:7/ws", "wss://g:7/ws", "ws://g:7/ws"}},
  };
  for (const auto& row : cases) EXPECT_EQ(expand_relay_hosts_to_urls(row.hosts, row.ports, row.prefer), row.urls);
  // Eleven ports times two schemes; without the default-port preference no portless URL is added.
  EXPECT_EQ(expand_relay_hosts_to_urls({"h"}, {0, 0}, false).size(), 22u);
}

TEST(GatewayCache, ReadsGatewaysAndUrls) {
  // Names and hosts are trimmed, and a blank host drops its entry. A missing name or time becomes
  // "" or 0. Each usable URL gives just its host, without port or brackets, while text that is no
  // URL or has no host is skipped. Unknown keys do no harm.
  const auto entries = parse_gateway_cache(R"({"net":"main","updated_at":5,"gateways":[
      {"name":" East ","host":" gw.example ","seen_at":1700000000},{"name":"blank","host":"  "},{"host":"b"}],
      "urls":["wss://H:8443/ws","ws://[::1]:9/ws","not a url","ws:///ws"],"extra":true})");
  EXPECT_EQ(entries, (std::vector<GatewayCacheEntry>{
                         {"East", "gw.example", 1'700'000'000}, {"", "b", 0}, {"", "H", 0}, {"", "::1", 0}}));

  // Malformed text, a wrong top-level type and a wrongly typed field all give an empty list
  // instead of an error, so a damaged cache cannot stop a start.
  for (std::string_view broken : {"", "{", "[]", R"({"gateways":{}})", R"({"gateways":[{"host":5}]})",
                                  R"({"urls":"ws://h:1/ws"})"}) {
    EXPECT_TRUE(parse_gateway_cache(broken).empty()) << broken;
  }
}

TEST(GatewayCache, WritesTwoSpaceJsonWithoutEmptyKeys) {
  common::testing::TempDir dir;
  const auto path = gateway_cache_path(dir.path() / "data", "testnet");
  EXPECT_EQ(path, dir.path() / "data" / "testnet" / "gateway_cache.json");
  GatewayCacheFile cache(path, "testnet");
  ASSERT_TRUE(cache.save({{"East", "gw.example", 1'700'000'100}, {"", "b", 0}}, common::Time::from_unix(1'700'000'200)));
  // The comparison is byte for byte: no newline at the end, and host "b" is written without name
  // and seen_at because they are empty and zero.
  EXPECT_EQ(read_text(path), R"({
  "net": "testnet",
  "updated_at": 1700000200,
  "gateways": [
    {
      "name": "East",
      "host": "gw.example",
      "seen_at": 1700000100
    },
    {
      "host": "b"
    }
  ]
})");
  EXPECT_EQ(mode_of(path), 0644u & ~static_cast<mode_t>(::umask(022)));
  EXPECT_EQ(mode_of(path.parent_path()), 0755u & ~static_cast<mode_t>(::umask(022)));
  EXPECT_EQ(cache.load(), (std::vector<GatewayCacheEntry>{{"East", "gw.example", 1'700'000'100}, {"", "b", 0}}));

  // With no entries the gateways key is left out altogether instead of being written as an empty
  // array.
  ASSERT_TRUE(cache.save({}, common::Time::from_unix(7)));
  EXPECT_EQ(read_text(path), "{\n  \"net\": \"testnet\",\n  \"updated_at\": 7\n}");
  // A default-constructed cache has no path: saving reports success and loading gives nothing, so
  // callers need no special case for a node without a cache.
  EXPECT_TRUE(GatewayCacheFile().save({{"a", "b", 1}}, common::Time::from_unix(7)));
  EXPECT_TRUE(GatewayCacheFile().load().empty());
}

TEST(GatewayBook, BootstrapNamesFirstWins) {
  GatewayBook book;
  // Numbering follows the cleaned list. The blank is dropped first, so "b" is number 2 although it
  // was third in the input.
  book.set_bootstrap_hosts({" a ", "", "b"});
  EXPECT_EQ(book.bootstrap_hosts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(book.name_of("a"), "Tarvel-Gateway1");
  EXPECT_EQ(book.name_of("b"), "Tarvel-Gateway2");
  // "b" keeps its name; the new second host gets "Tarvel-Gateway2", which still maps to "b".
  book.set_bootstrap_hosts({"b", "c"});
  EXPECT_EQ(book.name_of("b"), "Tarvel-Gateway2");
  EXPECT_EQ(book.name_of("c"), "Tarvel-Gateway2");
  EXPECT_EQ(book.host_of("Tarvel-Gateway2"), "b");
  // Host "a" has left the bootstrap list, yet its name still resolves, because setting a new list
  // does not clear the names given earlier.
  EXPECT_EQ(book.host_of("Tarvel-Gateway1"), "a");
}

// A gateway that signs maps, and the book that learns from them on a clock the test moves.
struct Learning {
  // Members are built in declaration order, and the gateway below copies its keys from this one,
  // so the key must stay first.
  Identity key = testing::test_identity(9);
  GatewayIdentity gateway{key.pub, common::SecretBytes(key.priv.span())};
  common::Time now = common::Time::from_unix(1'700'000'000);
  GatewayBook book;

  // Signing time is a separate argument so that a test can date a map before or after the time at
  // which the book reads it.
  GatewayMapAnnounce map(const std::vector<GatewayMapEntry>& entries, common::Time signed_at) {
    return *build_map_announce(&gateway, kMagic, entries, signed_at);
  }
  // Signs and reads at the same moment, so the age check cannot refuse the map. An empty result
  // means that the cache needs no rewrite, not that nothing was learned: a changed name is taken
  // in and still returns empty.
  std::optional<std::vector<GatewayCacheEntry>> learn(const std::vector<GatewayMapEntry>& entries) {
    return book.learn({map(entries, now)}, kMagic, now);
  }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& entry : book.entries()) out.push_back(entry.host);
    return out;
  }
};

TEST(GatewayBook, LearnsOnlyFromVerifiedMaps) {
  Learning l;
  l.book.set_bootstrap_hosts({"boot"});
  GatewayMapAnnounce forged = l.map({{"east", "east.example", 0}}, l.now);
  // Flipping a single bit leaves the map's contents intact, so only the signature check can refuse
  // it.
  forged.sig[10] ^= 1;
  // Every row spoils exactly one thing about an otherwise good map, so each check is tested alone.
  // The 601 s rows sit one second beyond the limit, and the map dated 600 s ahead further down is
  // accepted.
  const struct {
    std::string what;
    GatewayMapAnnounce map;
    std::uint32_t magic;
  } refused[] = {
      {"bad signature", forged, kMagic},
      {"another network", l.map({{"east", "east.example", 0}}, l.now), kMagic + 1},
      {"601 s early", l.map({{"east", "east.example", 0}}, l.now + 601s), kMagic},
      {"601 s late", l.map({{"east", "east.example", 0}}, l.now - 601s), kMagic},
  };
  for (const auto& row : refused) {
    // An empty result alone would not prove a refusal, so the hosts and names are checked to be
    // untouched as well.
    EXPECT_FALSE(l.book.learn({row.map}, row.magic, l.now)) << row.what;
    EXPECT_EQ(l.hosts(), (std::vector<std::string>{"boot"})) << row.what;
    EXPECT_EQ(l.book.name_of("east.example"), "") << row.what;
  }

  auto written = l.book.learn({l.map({{"east", "east.example", 3}, {"Boot", "boot", 0}}, l.now + 600s)}, kMagic, l.now);
  ASSERT_TRUE(written);
  // The stored time is the reader's clock, not the map's signing time 600 s later. The announced
  // name "Boot" replaces the generated one, and the bootstrap host is listed first.
  EXPECT_EQ(*written, (std::vector<GatewayCacheEntry>{{"Boot", "boot", 1'700'000'000},
                                                      {"east", "east.example", 1'700'000'000}}));
  EXPECT_EQ(l.book.host_of("east"), "east.example");
}

TEST(GatewayBook, RewritesOnlyForNewDroppedOrDayOldHosts) {
  Learning l;
  ASSERT_TRUE(l.learn({{"east", "east.example", 0}}));
  l.now = l.now + 23h;
  EXPECT_FALSE(l.learn({{"east", "east.example", 0}})) << "seen again within a day";
  EXPECT_FALSE(l.learn({{"renamed", "east.example", 0}})) << "a new name alone";
  EXPECT_EQ(l.book.name_of("east.example"), "renamed");
  // This makes 24 hours since the stored time but only one since the last sighting. The rewrite
  // that follows shows that the day is counted from the stored time, so frequent sightings cannot
  // postpone it for ever.
  l.now = l.now + 1h;
  auto refreshed = l.learn({{"renamed", "east.example", 0}});
  ASSERT_TRUE(refreshed) << "the stored time is a day old";
  EXPECT_EQ(refreshed->front().seen_at, l.now.unix_seconds());
  // The rewrite has just moved the stored time to now, so the same map is quiet again.
  EXPECT_FALSE(l.learn({{"renamed", "east.example", 0}}));
}

TEST(GatewayBook, LearnedHostsAreBoundedAndAgeOut) {
  Learning l;
  l.book.set_bootstrap_hosts({"boot"});
  std::vector<GatewayMapEntry> many;
  // Hosts are padded to two digits and names are not, so the host h07 goes with the name g7 in the
  // checks below.
  for (int i = 0; i < 64; ++i) many.push_back({fmt::format("g{}", i), fmt::format("h{:02}", i), 0});
  ASSERT_TRUE(l.learn(many));
  l.now = l.now + 1h;
  many.erase(many.begin() + 7);  // h07 is now the least recently seen
  many.push_back({"boot", "boot", 0});  // a bootstrap host does not count against the bound
  // No host is new, none is dropped and the stored times are one hour old, so nothing needs
  // writing even though 63 sightings were refreshed.
  EXPECT_FALSE(l.learn(many));

  // h64 would be the 65th learned host, so the one seen longest ago makes room: h07, last seen an
  // hour before the others. Its name must go in both directions.
  auto written = l.learn({{"new", "h64", 0}});
  ASSERT_TRUE(written) << "a 65th learned host";
  EXPECT_EQ(written->size(), 65u);  // the bootstrap host and 64 learned hosts
  auto hosts = l.hosts();
  EXPECT_EQ(std::ranges::count(hosts, "h07"), 0);
  EXPECT_EQ(std::ranges::count(hosts, "h64"), 1);
  EXPECT_EQ(l.book.name_of("h07"), "");
  EXPECT_EQ(l.book.host_of("g7"), "");

  // Thirty days after the last sighting every learned host goes; the bootstrap host stays.
  l.now = l.now + kGatewayHostLifetime;
  // An empty list of maps still runs the ageing step, and a host whose age equals the lifetime
  // exactly is already too old.
  written = l.book.learn({}, kMagic, l.now);
  ASSERT_TRUE(written);
  EXPECT_EQ(hosts = l.hosts(), (std::vector<std::string>{"boot"}));
}

TEST(GatewayBook, LoadForgetsHostsUnseenForThirtyDays) {
  const common::Time now = common::Time::from_unix(1'700'000'000);
  // The two times lie one second apart on either side of the limit: an age of exactly
  // kGatewayHostLifetime is forgotten, one second less is kept.
  const std::int64_t fresh = (now - kGatewayHostLifetime + 1s).unix_seconds();
  const std::int64_t stale = (now - kGatewayHostLifetime).unix_seconds();
  GatewayBook book;
  book.set_bootstrap_hosts({"boot"});
  // Four fates in one load: the fresh host stays, the stale one goes, the untimed one is stamped
  // with the current time, and the bootstrap host stays with its old time because age does not
  // remove it.
  auto written = book.load({{"Fresh", "fresh", fresh}, {"Stale", "stale", stale}, {"", "untimed", 0},
                            {"Boot", "boot", stale}},
                           now);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (std::vector<GatewayCacheEntry>{
                          {"Boot", "boot", stale}, {"Fresh", "fresh", fresh}, {"", "untimed", now.unix_seconds()}}));
  EXPECT_EQ(book.host_of("Stale"), "");
  EXPECT_FALSE(book.load({{"Fresh", "fresh", fresh}}, now)) << "nothing forgotten, nothing to write";
}

TEST(GatewayProbe, RunsAtMostWidthProbesAtOnce) {
  for (std::size_t width : {kWebSocketProbeWidth, kTcpProbeWidth}) {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t active = 0, most = 0;
    bool released = false;
    std::vector<std::string> urls;
    for (int i = 0; i < 40; ++i) urls.push_back(fmt::format("ws://h:{}/ws", i));
    // Each probe blocks until `width` of them are inside together, so the highest count shows both
    // that the width is reached and that it is not exceeded. With fewer running at once the test
    // would wait for ever instead of failing.
    auto outcomes = probe_urls(urls, width, [&](const std::string& url) -> common::Result<common::Duration> {
      std::unique_lock lock(mu);
      most = std::max(most, ++active);
      if (active == width) released = true;  // every place is taken: let them all go
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --active;
      // Only port 3 matches, since the colon keeps out 13, 23 and 33. A failed probe must still
      // yield an outcome.
      if (url.ends_with(":3/ws")) return common::fail("refused");
      return 1ms;
    });
    EXPECT_EQ(most, width);
    EXPECT_EQ(outcomes.size(), urls.size());
  }
}

TEST(GatewayProbe, RanksByRoundTripAndLogsEachOutcome) {
  const std::map<std::string, common::Result<common::Duration>> answers = {
      {"ws://c/ws", 30ms}, {"ws://a/ws", 10ms}, {"ws://z/ws", common::fail("dial tcp z: refused")},
      {"ws://b/ws", common::fail("relay: bad pong")}};
  // Probes run on several threads, which is fine here because the map is const and is only read.
  auto probe = [&](const std::string& url) { return answers.at(url); };
  CapturedLog log;
  const std::vector<std::string> urls = {"ws://z/ws", "ws://c/ws", "ws://b/ws", "ws://a/ws", "ws://c/ws"};
  EXPECT_EQ(rank_relay_urls_by_ws_probe(urls, probe, log.logger),
            (std::vector<std::string>{"ws://a/ws", "ws://c/ws", "ws://b/ws", "ws://z/ws"}));
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(log.lines[0], "relay probe ok url=ws://a/ws rtt=10ms\n");
  EXPECT_EQ(log.lines[1], "relay probe ok url=ws://c/ws rtt=30ms\n");
  EXPECT_EQ(log.lines[2], "relay probe ok url=ws://c/ws rtt=30ms\n");
  // The failures are counted instead of read by index, because which of the two probes ends first
  // is not fixed.
  EXPECT_EQ(std::ranges::count(log.lines, "relay probe failed url=ws://z/ws err=dial tcp z: refused\n"), 1);
  EXPECT_EQ(std::ranges::count(log.lines, "relay probe failed url=ws://b/ws err=relay: bad pong\n"), 1);
  EXPECT_EQ(log.lines[5], "relay selected best url=ws://a/ws rtt=10ms\n");

  // The TCP ranking logs nothing and keeps failures in the order they ended.
  CapturedLog quiet;
  EXPECT_EQ(rank_relay_urls_by_tcp_probe({"ws://c/ws", "ws://a/ws"}, probe), (std::vector<std::string>{"ws://a/ws", "ws://c/ws"}));
  EXPECT_TRUE(quiet.lines.empty());
}

// Discovery against a real gateway on 127.0.0.1: the bootstrap host expands over a port range
// around the gateway's port, and only the gateway's own ws:// URL answers the hello and ping.
TEST(GatewayDiscovery, FindsTheGatewayAmongBootstrapCandidates) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const int port = served.server->port();
  common::testing::TempDir dir;
  GatewayCacheFile cache(gateway_cache_path(dir.path(), "testnet"), "testnet");
  GatewayBook book;
  book.set_bootstrap_hosts({"127.0.0.1"});
  DiscoverySettings settings;
  settings.identity = std::make_shared<const Identity>(testing::test_identity(1));
  settings.magic = kMagic;
  // Three ports and two schemes give six candidates; the default-port preference is off, so none
  // is portless.
  settings.ports = {port - 1, port + 1};
  CapturedLog log;
  const auto urls = discover_relay_urls({}, book, cache, settings, served.clock, log.logger);
  const std::string gateway_url = fmt::format("ws://127.0.0.1:{}/ws", port);
  ASSERT_EQ(urls.size(), 6u);
  EXPECT_EQ(urls[0], gateway_url);
  EXPECT_TRUE(std::ranges::is_sorted(urls.begin() + 1, urls.end()));
  EXPECT_EQ(log.lines.front(), fmt::format("relay probe ok url={} rtt=0s\n", gateway_url));
  // Index 0 is the one success and 1 to 5 are the failures, which puts the choice at 6 and the
  // candidate list at 7.
  EXPECT_EQ(log.lines[6], fmt::format("relay selected best url={} rtt=0s\n", gateway_url));
  EXPECT_EQ(log.lines[7], fmt::format("relay candidates (top): {}\n", fmt::join(urls.begin(), urls.begin() + 5, ", ")));
  EXPECT_FALSE(std::filesystem::exists(cache.path())) << "discovery itself writes no cache";

  // Without an identity the candidates are ranked by TCP connect, and a URL without a port counts
  // as unreachable.
  settings.identity = nullptr;
  settings.ports = {port, port};
  settings.prefer_default_port = true;
  const auto by_tcp = discover_relay_urls({}, book, cache, settings, served.clock, log.logger);
  ASSERT_EQ(by_tcp.size(), 4u);
  // A bare TCP connect ignores the scheme, so the ws and wss URLs of the open port both succeed.
  // Either may come first, hence the sets.
  EXPECT_EQ(std::set<std::string>(by_tcp.begin(), by_tcp.begin() + 2),
            (std::set<std::string>{gateway_url, fmt::format("wss://127.0.0.1:{}/ws", port)}));
  EXPECT_EQ(std::set<std::string>(by_tcp.begin() + 2, by_tcp.end()),
            (std::set<std::string>{"ws://127.0.0.1/ws", "wss://127.0.0.1/ws"}));
  EXPECT_EQ(error_of(tcp_connect_probe(300ms, served.clock)("ws://127.0.0.1/ws")).message(),
            "relay: probe url without port");
}

TEST(GatewayDiscovery, GivenUrlsOnlyLoadTheCachedNames) {
  common::testing::TempDir dir;
  GatewayCacheFile cache(gateway_cache_path(dir.path(), "testnet"), "testnet");
  common::FakeClock clock;
  const std::int64_t now = clock.now().unix_seconds();
  const std::int64_t month_ago = (clock.now() - kGatewayHostLifetime).unix_seconds();
  ASSERT_TRUE(cache.save({{"East", "east.example", now}, {"Old", "old.example", month_ago}}, clock.now()));
  GatewayBook book;
  book.set_bootstrap_hosts({"127.0.0.1"});
  CapturedLog log;
  // Fails the test when called, which proves that given URLs bypass probing.
  const auto never = [](const std::string&) -> common::Result<common::Duration> {
    ADD_FAILURE() << "probed";
    return common::fail("probed");
  };
  const std::vector<std::string> given = {"ws://127.0.0.1:1/ws"};
  EXPECT_EQ(discover_relay_urls(given, book, cache, DiscoverySettings{}, clock, log.logger, never), given);
  EXPECT_EQ(book.name_of("east.example"), "East");
  EXPECT_EQ(book.host_of("Old"), "") << "unseen for thirty days";
  EXPECT_TRUE(log.lines.empty());
  // The rewritten file also gains the bootstrap host, with time 0 because no map has mentioned it
  // yet.
  EXPECT_EQ(cache.load(), (std::vector<GatewayCacheEntry>{{"Tarvel-Gateway1", "127.0.0.1", 0}, {"East", "east.example", now}}))
      << "the forgotten host is written out of the cache";

  // Nothing forgotten at the next start: the file is left as it is.
  const std::string before = read_text(cache.path());
  // Time moves on so that a needless rewrite would show as a different updated_at.
  clock.advance(1h);
  GatewayBook again;
  EXPECT_EQ(discover_relay_urls(given, again, cache, DiscoverySettings{}, clock, log.logger, never), given);
  EXPECT_EQ(read_text(cache.path()), before);
}

}  // namespace
}  // namespace tarvel::relay
