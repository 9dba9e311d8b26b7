/*
 * Runs the key, signing and serving commands, the configuration builder and the HTTP server
 * against real files in temporary directories and real loopback sockets, comparing exact messages,
 * file modes and status codes. What the generated key, the builder, the signing command and the
 * server sign is handed to the node's own verifier, so both sides are held to the same payload. A
 * fixed clock is used where an expiry is compared as text, the real clock where the code under
 * test is given none. The server tests share a fixture with one configuration file, which a test
 * rewrites before it asks for a reload.
 */
#include "tarvel/cli/seed_manifest_commands.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/hex.h"
#include "common/http_client.h"
#include "common/net.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/seed_manifest_test_support.h"

namespace tarvel::cli {
namespace {

using p2p::testing::key_hex;
using p2p::testing::manifest_key;

// io is built from the two streams, so they must stay declared before it: members are initialised
// in declaration order. Each command run gets its own instance, which keeps the text of one run
// out of the next comparison.
struct Captured {
  std::ostringstream out, err;
  CommandIo io{out, err};
};

// Keeps only the nine permission bits, so the result compares directly with values such as 0600. A
// failed stat is recorded without ending the test and yields 0, as info starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The assertion returns from this helper alone: after a failed write the calling test carries on,
// with the failure recorded.
void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(common::write_file_atomic(path, common::as_bytes(text), 0644));
}

const common::FakeClock kClock{common::Time::from_unix(1'800'000'000)};  // 2027-01-15T08:00:00Z

// One directory goes through three runs: a fresh one, a repeat that must be refused, and a forced
// one that must replace the key.
TEST(SeedManifestKeygen, WritesPrivateKeysThatNeverGetReplacedSilently) {
  common::testing::TempDir dir;
  const auto keys = dir.path() / "keys";
  Captured first;
  ASSERT_EQ(cmd_seed_manifest_keygen(std::vector<std::string>{"-out", keys.string()}, first.io), 0) << first.err.str();
  const auto private_path = keys / "dilithium2_private.hex";
  const auto public_path = keys / "dilithium2_public.hex";
  EXPECT_EQ(first.out.str(), "private=" + private_path.string() + "\npublic=" + public_path.string() +
                                 "\nKeep dilithium2_private.hex offline; publish only dilithium2_public.hex.\n");
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(private_path), 0600u);
  // The public key file is held to 0600 as well, although its content is meant to be published.
  EXPECT_EQ(mode_of(public_path), 0600u);
  const std::string private_text = *common::read_file(private_path, 1 << 16);
  // Two hex digits for each of the 2,528 key bytes plus the closing newline make 5,057 characters.
  ASSERT_EQ(private_text.size(), 2 * 2528 + 1);
  EXPECT_TRUE(private_text.ends_with("\n"));

  // The private key signs what the public key verifies.
  auto key = load_dilithium2_private_key("", "  " + private_path.string() + " ");
  ASSERT_TRUE(key) << key.error().message();
  const std::string public_text = *common::read_file(public_path, 1 << 16);
  auto signed_manifest = p2p::sign_seed_manifest(key->span(), p2p::testing::unsigned_manifest());
  ASSERT_TRUE(signed_manifest);
  // The public key text goes to the parser just as the file holds it, so the written file has to
  // be usable without editing.
  EXPECT_TRUE(p2p::verify_seed_manifest(p2p::parse_seed_manifest_pub_keys({public_text}), "mainnet",
                                        *signed_manifest, kClock.now()));

  Captured again;
  EXPECT_EQ(cmd_seed_manifest_keygen(std::vector<std::string>{"-out", keys.string()}, again.io), 2);
  EXPECT_EQ(again.err.str(), "refusing to overwrite existing file: " + private_path.string() + "\n");
  // The status and message alone would not show that the old key survived, so the file is read
  // again and compared with the first text.
  EXPECT_EQ(*common::read_file(private_path, 1 << 16), private_text);

  Captured forced;
  EXPECT_EQ(cmd_seed_manifest_keygen(std::vector<std::string>{"-out", keys.string(), "-force"}, forced.io), 0);
  // Different text proves that -force wrote a new key. The mode is checked again because replacing
  // a file can also change its permissions.
  EXPECT_NE(*common::read_file(private_path, 1 << 16), private_text);
  EXPECT_EQ(mode_of(private_path), 0600u);
}

TEST(SeedManifestKeys, PrivateKeyInputs) {
  const auto pair = manifest_key(5);
  const std::string hex = common::to_hex(pair.secret_key.span());
  // A non-blank value wins over the path: the named file does not exist, and loading still
  // succeeds because it is never opened.
  EXPECT_TRUE(load_dilithium2_private_key(" " + hex + "\n", "/no/such/file"));
  // Each row is (value, path) and the exact error. "abcd" decodes to 2 bytes and fails on the
  // length, while the full key with one more digit has 5,057 digits and fails in the decoder,
  // before any length is compared. A path of one space counts as blank.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> refusals = {
      {{"", " "}, "missing Dilithium2 private key"},
      {{"abcd", ""}, "invalid Dilithium2 private key length: 2"},
      {{hex + "0", ""}, "encoding/hex: odd length hex string"},
      {{"", "/no/such/key"}, "open /no/such/key: no such file or directory"},
  };
  for (const auto& [inputs, text] : refusals) {
    auto key = load_dilithium2_private_key(inputs.first, inputs.second);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().message(), text);
  }
}

TEST(SeedManifestBuild, ConfigurationToSignedDocument) {
  const auto pair = manifest_key(6);
  auto config = parse_seed_manifest_config(R"({
    "network": " mainnet ", "version": 0, "sequence": 7, "generated_at": " 2026-05-01T00:00:00Z ",
    "ttl": "72h", "expires_at": "", "unknown": [1, 2],
    "seeds": ["203.0.113.2:28444", " 203.0.113.2:28444", "198.51.100.9:028444", "no-port", "  ", "[2001:db8::1]:28444"],
    "operators": [
      {"name": "alpha", "address": "192.0.2.1:28444", "enabled": true, "region": "eu"},
      {"name": "beta", "address": "192.0.2.2:28444"},
      {"name": "", "address": " 192.0.2.3:28444 ", "enabled": false}
    ]})");
  ASSERT_TRUE(config) << config.error().message();
  // The ttl counts from the clock, not from generated_at: 2027-01-15T08:00:00Z plus 72h gives the
  // expiry of 2027-01-18T08:00:00Z expected below, although generated_at lies in 2026.
  auto manifest = build_manifest_from_config(pair.secret_key.span(), *config, kClock);
  ASSERT_TRUE(manifest) << manifest.error().message();
  const std::string document = *common::to_json(*manifest, common::JsonStyle::indented) + "\n";
  // The search text includes the closing quote, so it passes over "signature_scheme" and cuts just
  // before the signature value's key. The seeds stand in byte order, which puts the bracketed IPv6
  // address after those that start with a digit.
  EXPECT_EQ(document.substr(0, document.find("\"signature\"")),
            "{\n"
            "  \"network\": \"mainnet\",\n"
            "  \"version\": 1,\n"
            "  \"sequence\": 7,\n"
            "  \"generated_at\": \"2026-05-01T00:00:00Z\",\n"
            "  \"expires_at\": \"2027-01-18T08:00:00Z\",\n"
            "  \"seeds\": [\n"
            "    \"192.0.2.1:28444\",\n"
            "    \"192.0.2.3:28444\",\n"
            "    \"198.51.100.9:028444\",\n"
            "    \"203.0.113.2:28444\",\n"
            "    \"[2001:db8::1]:28444\"\n"
            "  ],\n"
            "  \"signature_scheme\": \"dilithium2\",\n  ");
  EXPECT_TRUE(document.ends_with("\"\n}\n"));
  // The node's verifier accepts what the tool signs.
  EXPECT_TRUE(p2p::verify_seed_manifest({pair.public_key}, "mainnet", *manifest, kClock.now()));

  // The rows also fix the order of the checks: the second has a bad expires_at and a bad ttl and
  // must report the expiry. In the last, "nohost" has no port and operator x is named but not
  // enabled, so no candidate is left.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"network": "  ", "seeds": ["a:1"]})", "network is required"},
      {R"({"network": "mainnet", "seeds": ["a:1"], "expires_at": "soon", "ttl": "bad"})", "manifest expiry invalid"},
      {R"({"network": "mainnet", "seeds": ["a:1"], "ttl": "3d"})", "invalid ttl: time: unknown unit \"d\" in duration \"3d\""},
      {R"({"network": "mainnet", "seeds": ["nohost", " "], "operators": [{"name": "x", "address": "b:1"}]})",
       "manifest has no seeds"},
  };
  for (const auto& [json, text] : refusals) {
    // These texts are all valid for the parser, so the refusal comes from the builder.
    auto refused = build_manifest_from_config(pair.secret_key.span(), *parse_seed_manifest_config(json), kClock);
    ASSERT_FALSE(refused) << json;
    EXPECT_EQ(refused.error().message(), text);
  }
  // These fail in the parser already: a number for a string, a string for a list, a string for a
  // boolean inside an operator, a fraction for an integer, a cut-off document and an array at the
  // top level.
  for (const char* bad : {R"({"network": 5})", R"({"seeds": "a:1"})", R"({"operators": [{"enabled": "yes"}]})",
                          R"({"version": 1.5})", "{", "[]"}) {
    EXPECT_FALSE(parse_seed_manifest_config(bad)) << bad;
  }
}

TEST(SeedManifestSign, WritesTheDocumentTheNodeAccepts) {
  common::testing::TempDir dir;
  const auto pair = manifest_key(7);
  write_text(dir.path() / "config.json", R"({"network": "mainnet", "seeds": ["203.0.113.4:28444"], "ttl": "1h"})");
  write_text(dir.path() / "key.hex", common::to_hex(pair.secret_key.span()) + "\n");
  const auto out = dir.path() / "manifest.json";
  Captured run;
  ASSERT_EQ(cmd_seed_manifest_sign(std::vector<std::string>{"-config", (dir.path() / "config.json").string(),
                                                            "-privkey-file", (dir.path() / "key.hex").string(),
                                                            "-out", out.string()},
                                   run.io),
            0)
      << run.err.str();
  EXPECT_EQ(run.out.str(), "wrote signed manifest: " + out.string() + "\n");
  // Unlike the key files, the manifest is readable by everyone.
  EXPECT_EQ(mode_of(out), 0644u);
  auto manifest = p2p::decode_seed_manifest(*common::read_file(out, 1 << 20));
  ASSERT_TRUE(manifest);
  // The command is given no clock, so its one-hour ttl is checked against real time; the fixed
  // instant would make the result depend on the day of the run.
  EXPECT_TRUE(p2p::verify_seed_manifest({pair.public_key}, "mainnet", *manifest, common::real_clock().now()));

  Captured missing;
  // A path of one space must count as no path at all, not as a file name.
  EXPECT_EQ(cmd_seed_manifest_sign(std::vector<std::string>{"-config", " "}, missing.io), 2);
  EXPECT_EQ(missing.err.str(), "-config is required\n");
}

// dir comes first because config takes its path from it during initialisation; being destroyed
// last, it also outlives the other members.
class SeedManifestServeTest : public ::testing::Test {
 protected:
  common::testing::TempDir dir;
  primitives::dilithium2::KeyPair pair = manifest_key(8);
  std::filesystem::path config = dir.path() / "config.json";
  common::http::Client client{{.timeout = common::testing::kPatience}};

  void SetUp() override {
    write_text(config, R"({"network": "mainnet", "sequence": 3, "seeds": ["203.0.113.1:28444"]})");
  }

  // Port 0 lets the system pick a free port, which request() then asks the server for. A failed
  // start is recorded and returned as null, so callers must assert the pointer before using it.
  std::unique_ptr<SeedManifestServer> start(std::string token, std::string listen = "127.0.0.1:0") {
    auto server = SeedManifestServer::start({.listen = std::move(listen),
                                             .config_path = config,
                                             .private_key = common::SecretBytes(pair.secret_key.span()),
                                             .reload_token = std::move(token)});
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  // A failed exchange is recorded and answered with a default response, so the caller's own checks
  // still run. Leaving authorization out sends no header, whereas an empty string sets an empty
  // one.
  common::http::ClientResponse request(const SeedManifestServer& server, common::http::Method method,
                                       std::string path, std::optional<std::string> authorization = std::nullopt) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    common::http::ClientRequest req{.method = method, .url = url};
    if (authorization) req.headers.set("Authorization", *authorization);
    auto response = client.send(req);
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(common::http::ClientResponse{});
  }
};

TEST_F(SeedManifestServeTest, ServesTheCurrentManifestAndHealth) {
  auto server = start("");
  ASSERT_TRUE(server);
  // Fetched by POST here and by GET in the reload test: the path answers both methods.
  const auto manifest = request(*server, common::http::Method::post, "/seed-manifest.json");
  EXPECT_EQ(manifest.status, 200u);
  EXPECT_EQ(manifest.body, server->current()->raw);
  auto decoded = p2p::decode_seed_manifest(manifest.body);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(p2p::verify_seed_manifest({pair.public_key}, "mainnet", *decoded, common::real_clock().now()));

  const auto health = request(*server, common::http::Method::get, "/healthz");
  // The keys are expected in alphabetical order. loaded_at differs from run to run, so it is taken
  // from the current record.
  EXPECT_EQ(health.body, "{\"loaded_at\":\"" + common::format_rfc3339(server->current()->loaded_at) +
                             "\",\"network\":\"mainnet\",\"ok\":true,\"public_key\":\"" + key_hex(pair) +
                             "\",\"seed_count\":1,\"sequence\":3}\n");
  EXPECT_EQ(request(*server, common::http::Method::get, "/public-key").body, key_hex(pair) + "\n");
  EXPECT_EQ(request(*server, common::http::Method::get, "/nothing").status, 404u);
}

TEST_F(SeedManifestServeTest, CacheControlFollowsTheConfiguration) {
  // The client keeps no headers, so the header is read through a raw exchange.
  auto server = start("");
  ASSERT_TRUE(server);
  auto conn = common::net::dial("127.0.0.1", server->port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  // An HTTP/1.0 connection ends with the answer by default, so the end of the stream marks the end
  // of the response.
  const std::string get = "GET /seed-manifest.json HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*conn)->write_all(common::as_bytes(get)));
  std::string answer;
  std::array<std::uint8_t, 4096> buffer;
  // The answer may arrive in pieces, so all of it is gathered, until the peer closes or a read
  // fails, before any header is searched for.
  while (auto got = (*conn)->read_some(buffer)) {
    if (*got == 0) break;
    answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  // The configuration sets no cache_control_max_age, and the answer then carries 60 seconds.
  EXPECT_NE(answer.find("Cache-Control: public, max-age=60\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
}

TEST_F(SeedManifestServeTest, ReloadNeedsTheTokenAndKeepsTheOldManifestOnFailure) {
  // The token is configured with spaces around it while the requests carry it without them, so
  // this also covers the trimming.
  auto server = start(" s3cret ");
  ASSERT_TRUE(server);
  const auto first = server->current();
  // Written before the refused requests, so that a reload wrongly let through would show up as a
  // new record.
  write_text(config, R"({"network": "mainnet", "sequence": 4, "seeds": ["203.0.113.9:28444"]})");

  EXPECT_EQ(request(*server, common::http::Method::get, "/-/reload", "Bearer s3cret").status, 405u);
  // The scheme word is case-sensitive, and a token that merely starts with the right one is
  // refused, as is an empty header.
  for (const char* wrong : {"bearer s3cret", "Bearer wrong", "Bearer  s3cret2", ""}) {
    const auto refused = request(*server, common::http::Method::post, "/-/reload", std::string(wrong));
    EXPECT_EQ(refused.status, 403u) << wrong;
    EXPECT_EQ(refused.body, "forbidden\n");
  }
  // This compares pointers, not contents: equality means that no new record was stored at all.
  EXPECT_EQ(server->current(), first);
  EXPECT_EQ(request(*server, common::http::Method::post, "/-/reload", "Bearer s3cret").status, 204u);
  EXPECT_EQ(server->current()->manifest.sequence, 4u);
  // The bare token, without the scheme word, is accepted too.
  EXPECT_EQ(request(*server, common::http::Method::post, "/-/reload", "s3cret").status, 204u);

  const auto kept = server->current();
  // Both texts parse and then fail in the builder, one for having no seeds, the other for its
  // expiry. The old record must stay in place and its bytes must still be served.
  for (const char* broken : {R"({"network": "mainnet", "seeds": []})",
                             R"({"network": "mainnet", "seeds": ["a:1"], "expires_at": "someday"})"}) {
    write_text(config, broken);
    const auto failed = request(*server, common::http::Method::post, "/-/reload", "Bearer s3cret");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_TRUE(failed.body == "manifest has no seeds\n" || failed.body == "manifest expiry invalid\n") << failed.body;
    EXPECT_EQ(server->current(), kept);
    EXPECT_EQ(request(*server, common::http::Method::get, "/seed-manifest.json").body, kept->raw);
  }
}

TEST_F(SeedManifestServeTest, OpenReloadOnlyOnLoopback) {
  for (const char* listen : {"0.0.0.0:0", ":0", "192.0.2.1:0", "[::]:0"}) {
    auto refused = SeedManifestServer::start(
        {.listen = listen, .config_path = config, .private_key = common::SecretBytes(pair.secret_key.span())});
    ASSERT_FALSE(refused) << listen;
    EXPECT_EQ(refused.error().message(), "-reload-token is required when listening on a non-loopback address");
  }
  auto server = start("");
  ASSERT_TRUE(server);
  EXPECT_EQ(request(*server, common::http::Method::post, "/-/reload").status, 204u);
}

}  // namespace
}  // namespace tarvel::cli
