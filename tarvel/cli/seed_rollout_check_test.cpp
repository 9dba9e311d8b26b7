/*
 * Runs the rollout check against a real HTTP server on loopback that serves manifests signed
 * inside the tests, under a fake clock, and then drives the command through files. A test first
 * puts its pages into the host, then builds an inventory from their URLs and compares the report.
 * Messages are mostly compared word for word and in order, so rewording or reordering them in the
 * check breaks these tests. The operators in use have no address to dial, so the only traffic is
 * the manifest downloads.
 */
#include "tarvel/cli/seed_rollout_check.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/seed_manifest_test_support.h"

namespace tarvel::cli {
namespace {

using p2p::testing::key_hex;
using p2p::testing::manifest_key;
using p2p::testing::signed_by;

// Manifest endpoints on loopback: path -> (status, body).
class ManifestHost {
 public:
  // The handler reads this map without a lock, so it should be filled before the check sends its
  // requests.
  std::map<std::string, std::pair<unsigned, std::string>> pages;

  ManifestHost() {
    // The handler captures `this`, so the host must stay where it is for as long as the server
    // runs.
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      const auto found = pages.find(exchange.request().path);
      if (found == pages.end()) {
        (void)exchange.respond({.status = 404});
        return;
      }
      (void)exchange.respond({.status = found->second.first, .body = found->second.second});
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

 private:
  // Declared after `pages` so that it is destroyed first, while the map its handler reads still
  // exists.
  std::unique_ptr<common::http::Server> server_;
};

std::string document(const p2p::SignedSeedManifest& manifest) {
  return *common::to_json(manifest, common::JsonStyle::indented) + "\n";
}

// Both keys can sign, but the inventory lists only `trusted`; a manifest signed by `stranger` is
// well formed and fails on its signature alone.
class RolloutCheckTest : public ::testing::Test {
 protected:
  primitives::dilithium2::KeyPair trusted = manifest_key(11);
  primitives::dilithium2::KeyPair stranger = manifest_key(12);
  ManifestHost host;
  // The instant is 2027-01-15T08:00:00Z, so an expiry in 2026 is past and one in 2030 lies ahead,
  // whatever the date of the test run.
  common::FakeClock clock{common::Time::from_unix(1'800'000'000)};

  // The network has a trailing space that the inventory lacks; the passing cases rely on this not
  // counting as a mismatch. An empty `expires_at` stands for a manifest without expiry, which
  // verifies.
  p2p::SignedSeedManifest manifest(const primitives::dilithium2::KeyPair& key, std::string expires_at) {
    p2p::SignedSeedManifest m{.network = "mainnet ",
                              .version = 1,
                              .sequence = 9,
                              .generated_at = "2027-01-01T00:00:00Z",
                              .expires_at = std::move(expires_at),
                              .seeds = {"203.0.113.1:28444", "203.0.113.2:28444", "203.0.113.3:28444"}};
    return signed_by(key, m);
  }

  // Satisfies the default minima with little room: two regions, two ASNs, and the three seeds come
  // from a verified manifest. The operators have neither roles nor addresses, so they cause no
  // warning. Rotation keys are left out, which gives every report from this inventory one warning.
  // The blank key is tolerated by the parser.
  OperatorInventory inventory(std::vector<std::string> urls) {
    return OperatorInventory{.network = "mainnet",
                             .manifest_urls = std::move(urls),
                             .trusted_pubkeys = {"", key_hex(trusted)},
                             .operators = {{.name = "a", .region = "eu", .asn = "AS1"},
                                           {.name = "b", .region = " us ", .asn = "AS2", .provider = "p"}}};
  }
};

TEST_F(RolloutCheckTest, ManifestVerdicts) {
  // Each page fails for its own reason, so the error text shows which stage refused it.
  host.pages["/untrusted"] = {200, document(manifest(stranger, ""))};
  host.pages["/expired"] = {200, document(manifest(trusted, "2026-01-01T00:00:00Z"))};
  // A date without a time is not a full timestamp, so the expiry is unreadable rather than past or
  // future.
  host.pages["/unreadable-expiry"] = {200, document(manifest(trusted, "2030-01-01"))};
  host.pages["/not-json"] = {200, "<html>"};
  host.pages["/error-but-good"] = {500, document(manifest(trusted, "2030-01-01T00:00:00Z"))};
  // The blank fifth entry produces no report. Six entries therefore give five reports, and the
  // page with status 500 is found at index 4.
  const std::vector<std::string> urls = {host.url("/untrusted"), host.url("/expired"), host.url("/unreadable-expiry"),
                                         host.url("/not-json"), " ", host.url("/error-but-good")};
  auto report = run_rollout_check(inventory(urls), std::chrono::seconds(5), clock);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->manifests.size(), 5u);
  EXPECT_EQ(report->manifests[0].error, "manifest signature verification failed");
  EXPECT_EQ(report->manifests[1].error, "manifest expired");
  EXPECT_EQ(report->manifests[2].error, "manifest expiry invalid");
  // The decoder's own wording is not pinned, only that there is some.
  EXPECT_FALSE(report->manifests[3].error.empty());
  EXPECT_TRUE(report->manifests[4].verified);
  EXPECT_EQ(report->manifests[4].http_status, 500);
  EXPECT_EQ(report->manifests[4].seeds.size(), 3u);
  // The list is complete: the one good manifest meets the endpoint and seed minima, so the four
  // failed endpoints alone cause the "fail".
  EXPECT_EQ(report->errors, (std::vector<std::string>{"manifest verify failed: " + urls[0],
                                                      "manifest verify failed: " + urls[1],
                                                      "manifest verify failed: " + urls[2],
                                                      "manifest decode failed: " + urls[3]}));
  EXPECT_EQ(report->status, "fail");
  EXPECT_EQ(report->summary.healthy_seeds, 3);
  EXPECT_EQ(report->summary.trusted_pubkeys, 2);
  EXPECT_EQ(report->summary.regions, (std::vector<std::string>{"eu", "us"}));
}

TEST_F(RolloutCheckTest, NoRotationKeysWarnsAndMarkdownHasItsSections) {
  // With no expiry, the Markdown below must have no "Expires at" line.
  host.pages["/m"] = {200, document(manifest(trusted, ""))};
  auto report = run_rollout_check(inventory({host.url("/m")}), std::chrono::seconds(5), clock);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->errors.empty());
  // The missing rotation keys are the only finding, which is enough to keep the status from
  // "pass".
  EXPECT_EQ(report->status, "warn");
  const std::string md = render_rollout_markdown(*report);
  // The summary shows the region trimmed as "us", while the operator's section repeats it as
  // declared, with its blanks.
  const std::string expected_head =
      "# Tarvel Mainnet Bootstrap Rollout Report\n\n- Generated at: `2027-01-15T08:00:00Z`\n- Network: `mainnet`\n"
      "- Status: **WARN**\n\n## Summary\n\n- Healthy manifest endpoints: 1\n- Healthy seeds: 3\n- Regions: eu, us\n"
      "- ASNs: AS1, AS2\n- Trusted pubkeys: 2\n- Rotation pubkeys: 0\n\n## Warnings\n\n"
      "- no rotation_pubkeys declared; key rollover will require config-only trust window\n\n"
      "## Manifest Endpoints\n\n### " +
      host.url("/m") +
      "\n\n- Reachable: true\n- HTTP status: 200\n- Verified: true\n- Sequence: 9\n"
      "- Generated at: `2027-01-01T00:00:00Z`\n- Seeds: `203.0.113.1:28444`, `203.0.113.2:28444`, "
      "`203.0.113.3:28444`\n\n## Operators\n\n### a\n\n- Region: eu\n- ASN: AS1\n- Provider: \n"
      "- Declared addresses: ``\n\n### b\n\n- Region:  us \n- ASN: AS2\n- Provider: p\n- Declared addresses: ``\n\n";
  EXPECT_EQ(md, expected_head);
}

TEST_F(RolloutCheckTest, CommandReportsAndEndsWithZero) {
  common::testing::TempDir dir;
  const auto path = dir.path() / "inventory.json";
  // The operator has a role but only a blank address, so it is warned about without any dialling.
  // With no endpoints, regions or seeds the verdict is "fail", and the command must still return
  // 0.
  const std::string text = R"({"network": " mainnet ", "manifest_urls": [], "trusted_pubkeys": [")" + key_hex(trusted) +
                           R"("], "operators": [{"name": "x", "seed": true, "addresses": [" "]}]})";
  ASSERT_TRUE(common::write_file_atomic(path, common::as_bytes(text), 0644));
  std::ostringstream out, err;
  const CommandIo io{out, err};
  const auto md = dir.path() / "report.md";
  ASSERT_EQ(cmd_seed_rollout_check(std::vector<std::string>{"-inventory", path.string(), "-markdown-out", md.string()},
                                   io),
            0)
      << err.str();
  EXPECT_NE(out.str().find("\"status\": \"fail\""), std::string::npos);
  EXPECT_NE(out.str().find("\"operator has no reachable addresses: x\""), std::string::npos);
  EXPECT_TRUE(common::read_file(md, 1 << 20)->starts_with("# Tarvel Mainnet Bootstrap Rollout Report\n"));

  // These inputs stop before any probe: the first in the inventory parser, the other two when the
  // trusted keys are parsed. A list holding only blanks counts as having no keys, and "0g" fails
  // because g is not a hex digit.
  const std::vector<std::pair<std::string, std::string>> fatal = {
      {R"({"network": " "})", "inventory.network is required\n"},
      {R"({"network": "mainnet", "trusted_pubkeys": [" "]})", "no trusted pubkeys configured\n"},
      {R"({"network": "mainnet", "trusted_pubkeys": ["0g"]})",
       "invalid pubkey \"0g\": encoding/hex: invalid byte: U+0067 'g'\n"},
  };
  for (const auto& [json, message] : fatal) {
    ASSERT_TRUE(common::write_file_atomic(path, common::as_bytes(json), 0644));
    std::ostringstream o, e;
    EXPECT_EQ(cmd_seed_rollout_check(std::vector<std::string>{"-inventory", path.string()}, CommandIo{o, e}), 2);
    EXPECT_EQ(e.str(), message);
  }
}

}  // namespace
}  // namespace tarvel::cli
