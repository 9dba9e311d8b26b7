/*
 * Tests SeedManifestSource twice over: with a table of canned answers and a hand-moved clock, and
 * with the real HTTP client against a local server. The fixture signs its manifests with one key
 * that the tests pass to configure(), so a manifest by another signer must be refused. Fetch
 * counts show whether a call was served from memory or went to the URLs. Fresh sources on the same
 * directory stand for a restarted node.
 */
#include "tarvel/p2p/seed_manifest_source.h"

#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/seed_manifest_test_support.h"

namespace tarvel::p2p {
namespace {

using testing::key_hex;
using testing::manifest_key;
using testing::signed_by;
using testing::unsigned_manifest;

// Answers from a table; a URL without an entry is a transport error. Counts every fetch.
struct FakeWeb {
  std::map<std::string, std::string> bodies;
  int fetches = 0;
  ManifestFetcher fetcher() {
    // The lambda keeps a pointer to this FakeWeb, so the object must outlive the source and stay
    // in place. In return, later edits to `bodies` show up in the next fetch.
    return [this](const std::string& url) -> common::Result<std::string> {
      ++fetches;
      const auto found = bodies.find(url);
      if (found == bodies.end()) return common::fail("GET {}: Couldn't connect to server", url);
      return found->second;
    };
  }
};

std::string document(const SignedSeedManifest& manifest) {
  return *common::to_json(manifest, common::JsonStyle::indented);
}

class SeedManifestSourceTest : public ::testing::Test {
 protected:
  // `clock` and `web` are declared before `source`, which refers to both: members are built in
  // this order and destroyed in reverse.
  common::FakeClock clock{common::Time::from_unix(1'800'000'000)};
  common::testing::TempDir dir;
  FakeWeb web;
  primitives::dilithium2::KeyPair key = manifest_key(1);
  SeedManifestSource source{"mainnet", "28444", clock, web.fetcher()};

  SignedSeedManifest manifest(std::uint64_t sequence, std::string generated_at, std::vector<std::string> seeds,
                              std::string expires_at = "2030-01-01T00:00:00Z") {
    // All fields are set before signed_by(), because the signature covers them.
    SignedSeedManifest m = unsigned_manifest();
    m.sequence = sequence;
    m.generated_at = std::move(generated_at);
    m.seeds = std::move(seeds);
    m.expires_at = std::move(expires_at);
    return signed_by(key, m);
  }
};

TEST_F(SeedManifestSourceTest, NoUsableKeyMeansNoFetchAndNoSeeds) {
  web.bodies["http://a/"] = document(manifest(1, "g", {"203.0.113.1"}));
  // Both entries are dropped as keys, which leaves the key list empty although the URL has a good
  // manifest.
  source.configure({"http://a/"}, {"not hex", ""}, dir.path().string());
  EXPECT_TRUE(source.refresh().empty());
  EXPECT_EQ(web.fetches, 0);
}

TEST_F(SeedManifestSourceTest, ChoosesByOrderSkipsFailuresAndCachesForFifteenMinutes) {
  const auto stranger = manifest_key(9);
  // The second seed equals the first once it is trimmed and the first has its default port, so
  // this manifest yields one seed.
  web.bodies["http://seq/"] = document(manifest(9, "2026-01-01T00:00:00Z", {"203.0.113.1", " 203.0.113.1:28444"}));
  web.bodies["http://later/"] = document(manifest(2, "2026-03-01T00:00:00Z", {"2001:db8::7", "seed.example"}));
  web.bodies["http://junk/"] = "<html>";
  // Its sequence of 5 would beat the 2 of the manifest chosen before it, so only the unknown
  // signer keeps it out.
  web.bodies["http://forged/"] = document(signed_by(stranger, unsigned_manifest()));
  // Six entries make five URLs: the first, once trimmed, is the same as the last. The blank data
  // directory leaves no cache file to fall back on.
  source.configure({" http://seq/", "http://down/", "http://later/", "http://junk/", "http://forged/", "http://seq/"},
                   {key_hex(key)}, "");
  // The later generated_at wins although its sequence is lower: the order of the URLs decides.
  const std::vector<std::string> expected = {"[2001:db8::7]:28444", "seed.example:28444"};
  EXPECT_EQ(source.refresh(), expected);
  EXPECT_EQ(web.fetches, 5);

  // One second short of the limit the list still comes from memory; the next second makes it due.
  clock.advance(kSeedManifestRefreshEvery - std::chrono::seconds(1));
  EXPECT_EQ(source.refresh(), expected);
  EXPECT_EQ(web.fetches, 5);
  clock.advance(std::chrono::seconds(1));
  web.bodies.erase("http://later/");
  EXPECT_EQ(source.refresh(), (std::vector<std::string>{"203.0.113.1:28444"}));
  // Five more fetches: URLs that failed before are asked again, and so is the one just removed.
  EXPECT_EQ(web.fetches, 10);
}

TEST_F(SeedManifestSourceTest, CacheFileIsTheFallbackUntilItExpires) {
  // The clock starts at 2027-01-15 08:00 UTC, 16 hours before this expiry.
  const SignedSeedManifest chosen = manifest(3, "g", {"203.0.113.5:28444"}, "2027-01-16T00:00:00Z");
  web.bodies["http://a/"] = document(chosen);
  source.configure({"http://a/"}, {key_hex(key)}, dir.path().string());
  ASSERT_EQ(source.refresh(), (std::vector<std::string>{"203.0.113.5:28444"}));

  const auto path = dir.path() / "mainnet" / "seed_manifest_cache.json";
  ASSERT_EQ(source.cache_path(), path);
  const std::string cached = *common::read_file(path, 1 << 20);
  // Byte equality shows that the signature and every other field reached the file.
  EXPECT_EQ(cached, document(chosen));
  EXPECT_FALSE(cached.ends_with("\n"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A later start whose fetch fails falls back on the verified cache.
  web.bodies.clear();
  SeedManifestSource restarted{"mainnet", "28444", clock, web.fetcher()};
  restarted.configure({"http://a/"}, {key_hex(key)}, dir.path().string());
  EXPECT_EQ(restarted.refresh(), (std::vector<std::string>{"203.0.113.5:28444"}));

  // Past its expiry the cache gives nothing, and an empty result fetches again on the next call.
  SeedManifestSource late{"mainnet", "28444", clock, web.fetcher()};
  late.configure({"http://a/"}, {key_hex(key)}, dir.path().string());
  // The clock moves to 2027-01-16 08:00 UTC, eight hours past the expiry.
  clock.advance(std::chrono::hours(24));
  const int before = web.fetches;
  EXPECT_TRUE(late.refresh().empty());
  EXPECT_TRUE(late.refresh().empty());
  // Each call asked the one URL again, since an empty list is not held for 15 minutes.
  EXPECT_EQ(web.fetches, before + 2);
  EXPECT_TRUE(late.load_cached().empty());
}

// The real client against a server on loopback, and the cache read back by a fresh source.
TEST(SeedManifestSourceHttp, FetchesOverHttpAndRoundTripsTheCache) {
  common::testing::TempDir dir;
  const auto key = manifest_key(4);
  const std::string body = document(signed_by(key, unsigned_manifest()));
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    if (exchange.request().path == "/huge.json") {
      // A good manifest inside an answer over the 1 MiB limit is never read.
      (void)exchange.respond({.status = 200, .body = body + std::string(kSeedManifestMaxBody, ' ')});
      return;
    }
    // The status is not examined: a 500 with a good manifest still counts.
    (void)exchange.respond({.status = 500, .body = body + "\ntrailing text"});
  });
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/seed-manifest.json";

  common::FakeClock clock{common::Time::from_unix(1'800'000'000)};
  SeedManifestSource huge{"mainnet", "28444", clock};
  // With no data directory, cached seeds cannot hide the refused answer.
  huge.configure({"http://127.0.0.1:" + std::to_string((*server)->port()) + "/huge.json"}, {key_hex(key)}, "");
  EXPECT_TRUE(huge.refresh().empty());

  SeedManifestSource source{"mainnet", "28444", clock};
  source.configure({url}, {key_hex(key)}, dir.path().string());
  // The seeds keep the manifest's order, not the sorted order of the signed payload, and the
  // second gains the default port.
  const std::vector<std::string> expected = {"203.0.113.9:28444", "198.51.100.1:28444"};
  EXPECT_EQ(source.refresh(), expected);
  (*server)->stop();

  // The server has stopped, so these seeds can only come from the file that `source` wrote.
  SeedManifestSource offline{"mainnet", "28444", clock};
  offline.configure({url}, {key_hex(key)}, dir.path().string());
  EXPECT_EQ(offline.refresh(), expected);
}

}  // namespace
}  // namespace tarvel::p2p
