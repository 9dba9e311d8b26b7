/*
 * Pins down the manifest format and the rules for accepting one. The format tests compare the
 * signed payload and its digest with known answers, then check which edits change the digest and
 * what the decoder tolerates. The verification table runs each manifest through the node's check
 * and the operator tools' check and compares the exact error texts. The last tests cover the
 * parsing of trusted keys and the tidying of seed addresses. Error texts and payload bytes are
 * compared literally, so any change of wording or field order shows up here.
 */
#include "tarvel/p2p/seed_manifest.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/p2p/seed_manifest_test_support.h"

namespace tarvel::p2p {
namespace {

using testing::manifest_key;
using testing::signed_by;
using testing::unsigned_manifest;
using common::testing::error_of;

// At 08:00 UTC. The table below relies on its lying after the 2026 expiry and before those of 2029
// and 2030.
const common::Time kNow = common::Time::from_unix(1'800'000'000);  // 2027-01-15

// Known answers from scripts/gen_seed_manifest_vectors.py, which builds the payload by hand from
// the field rules and hashes it with hashlib.
TEST(SeedManifestFormat, PayloadAndDigestKnownAnswers) {
  struct Case {
    const char* name;
    SignedSeedManifest manifest;
    std::string payload;
    const char* digest_hex;
  };
  const std::vector<Case> cases = {
      {"plain",
       {.network = "mainnet", .version = 1, .generated_at = "2026-01-02T03:04:05Z", .seeds = {"203.0.113.7:28444"}},
       R"({"network":"mainnet","version":1,"generated_at":"2026-01-02T03:04:05Z","seeds":["203.0.113.7:28444"],"signature_scheme":"dilithium2"})",
       "dc3a022e74878226937328380e57c57092e5988717b0c02b731a990c26b831c4"},
      // Trailing space kept, seeds re-sorted with the repeat and the leading blank kept, and the
      // manifest's own scheme text ignored.
      {"full",
       {.network = "mainnet ",
        .version = 3,
        .sequence = 42,
        .generated_at = "2026-01-02T03:04:05Z",
        .expires_at = "2026-02-01T00:00:00Z",
        .seeds = {"seed-b.example:28444", "[2001:db8::1]:28444", " 198.51.100.2:28444", "seed-b.example:28444"},
        .signature_scheme = "legacy-ed25519",
        .signature = "ignored"},
       R"({"network":"mainnet ","version":3,"sequence":42,"generated_at":"2026-01-02T03:04:05Z","expires_at":"2026-02-01T00:00:00Z","seeds":[" 198.51.100.2:28444","[2001:db8::1]:28444","seed-b.example:28444","seed-b.example:28444"],"signature_scheme":"dilithium2"})",
       "76efa1d22cafcbbf0885e108d43af220ffe1939fad0c0731d030854a499f93d9"},
      {"escapes",
       {.network = "main<net>&\u2028",
        .version = -5,
        .sequence = 18446744073709551615u,
        .generated_at = "t\n\"\\\x01\xff",
        .seeds = {"a\tb", "\u2029z"}},
       R"({"network":"main\u003cnet\u003e\u0026\u2028","version":-5,"sequence":18446744073709551615,"generated_at":"t\n\"\\\u0001\ufffd","seeds":["a\tb","\u2029z"],"signature_scheme":"dilithium2"})",
       "2ee4f02c4e6ddc0bbc37c8f5018f5a0efc2abcd6441a763aa9f182e9873cac8f"},
      {"no_seeds",
       {.network = "mainnet", .version = 1},
       R"({"network":"mainnet","version":1,"generated_at":"","seeds":[],"signature_scheme":"dilithium2"})",
       "dda8d5bc410febbb66a87c8ce378dde7de2c1898e316adfced8bb2b504dde8ad"},
  };
  for (const Case& c : cases) {
    auto payload = canonical_seed_manifest_payload(c.manifest);
    // ASSERT leaves the test here, because the next lines dereference the payload.
    ASSERT_TRUE(payload) << c.name;
    EXPECT_EQ(*payload, c.payload) << c.name;
    // The digest is taken from the payload just compared, so a mismatch here alone points at the
    // hashing.
    EXPECT_EQ(common::to_hex(seed_manifest_digest(*payload)), c.digest_hex) << c.name;
  }
}

TEST(SeedManifestFormat, EveryCharacterOfTheSignedTextsCounts) {
  const SignedSeedManifest base = unsigned_manifest();
  const std::string base_payload = *canonical_seed_manifest_payload(base);
  SignedSeedManifest sorted = base;
  std::sort(sorted.seeds.begin(), sorted.seeds.end());
  EXPECT_EQ(*canonical_seed_manifest_payload(sorted), base_payload);

  // Four edits add a single space, which must count because signed texts are not trimmed. Setting
  // the sequence from 5 to 0 removes the field from the payload altogether.
  const std::vector<std::function<void(SignedSeedManifest&)>> edits = {
      [](SignedSeedManifest& m) { m.network += " "; },
      [](SignedSeedManifest& m) { m.generated_at = " " + m.generated_at; },
      [](SignedSeedManifest& m) { m.expires_at += " "; },
      [](SignedSeedManifest& m) { m.seeds[0] += " "; },
      [](SignedSeedManifest& m) { m.version = 2; },
      [](SignedSeedManifest& m) { m.sequence = 0; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Each edit starts from a fresh copy, so a changed digest belongs to that edit alone.
    SignedSeedManifest edited = base;
    edits[i](edited);
    EXPECT_NE(seed_manifest_digest(*canonical_seed_manifest_payload(edited)), seed_manifest_digest(base_payload))
        << "edit " << i;
  }
}

TEST(SeedManifestFormat, DocumentRoundTripsAndIgnoresWhatFollowsTheFirstValue) {
  const auto pair = manifest_key(1);
  const SignedSeedManifest manifest = signed_by(pair, unsigned_manifest());
  const std::string text = *common::to_json(manifest, common::JsonStyle::indented);
  EXPECT_TRUE(text.starts_with("{\n  \"network\": \"mainnet\",\n  \"version\": 1,\n  \"sequence\": 5,\n"));
  // The second body carries another complete object after the manifest, and the third has leading
  // blanks and stray brackets behind it. Both must decode to the first value.
  for (const std::string& body : {text, text + "\n{\"network\":\"other\"} trailing", "  " + text + "]]"}) {
    auto decoded = decode_seed_manifest(body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Encoding the result again and comparing the text checks all written fields at once, the
    // signature included.
    EXPECT_EQ(*common::to_json(*decoded, common::JsonStyle::indented), text);
  }
  // In turn: empty input, a value that is not an object, a field of the wrong type, a document cut
  // short and a broken literal.
  for (const char* bad : {"", "[1,2]", "{\"version\":\"one\"}", "{\"seeds\":", "nul"}) {
    EXPECT_FALSE(decode_seed_manifest(bad)) << bad;
  }
}

// Each row reseals the manifest after its change, so only the check the row names can refuse it.
TEST(SeedManifestVerify, ChecksRunInOrderWithTheirTexts) {
  const auto first = manifest_key(1);
  const auto second = manifest_key(2);
  const std::vector<SeedManifestKey> keys = {first.public_key};
  struct Row {
    const char* name;
    // A function, not a finished manifest, so each manifest is built and signed only when the loop
    // reaches its row.
    std::function<SignedSeedManifest()> make;
    std::vector<SeedManifestKey> keys;
    const char* node_error;   // "" when accepted
    // nullptr skips the tools' check for the row, whereas "" means that the tools must accept the
    // manifest.
    const char* local_error;  // the operator tools' verdict on the same manifest
  };
  auto resealed = [&](auto edit) {
    // `edit` is captured by copy because the parameter is gone by the time the row runs; `first`
    // is a local of the test and can be held by reference.
    return [&, edit] {
      SignedSeedManifest m = unsigned_manifest();
      edit(m);
      return signed_by(first, m);
    };
  };
  // The two checks part ways in two rows: the tools accept a manifest without seeds, and they word
  // a failed signature differently. In the row with a later key, the first key fails, the second
  // verifies, and the expiry then ends the check instead of moving on to the third. The expiry
  // with a fraction and an offset is 2028-12-31 22:00:00.5 UTC, still ahead of kNow.
  const std::vector<Row> rows = {
      {"valid", resealed([](SignedSeedManifest&) {}), keys, "", ""},
      {"trailing space network", resealed([](SignedSeedManifest& m) { m.network = "mainnet "; }), keys, "", ""},
      {"other network", resealed([](SignedSeedManifest& m) { m.network = "testnet"; }), keys,
       R"(manifest network mismatch: got="testnet" want="mainnet")",
       R"(manifest network mismatch: got="testnet" want="mainnet")"},
      {"no seeds", resealed([](SignedSeedManifest& m) { m.seeds.clear(); }), keys, "manifest has no seeds", ""},
      {"no keys", resealed([](SignedSeedManifest&) {}), {}, "no manifest pubkeys configured", nullptr},
      {"scheme before signature",
       [&] {
         SignedSeedManifest m = signed_by(first, unsigned_manifest());
         m.signature_scheme = "ed25519";  // the payload ignores the field, so the signature still holds
         return m;
       },
       keys, "manifest uses legacy or unsupported signature scheme",
       "manifest uses legacy or unsupported signature scheme"},
      {"signature not base64",
       [&] {
         SignedSeedManifest m = signed_by(first, unsigned_manifest());
         // Replaced after signing, because signed_by() fills this field. '%' is not in the base64
         // alphabet, so decoding stops at byte 0.
         m.signature = "%%%";
         return m;
       },
       keys, "illegal base64 data at input byte 0", "illegal base64 data at input byte 0"},
      {"untrusted signer", [&] { return signed_by(second, unsigned_manifest()); }, keys,
       "manifest dilithium2 signature verification failed", "manifest signature verification failed"},
      {"second key verifies", [&] { return signed_by(second, unsigned_manifest()); },
       {first.public_key, second.public_key}, "", ""},
      {"expired", resealed([](SignedSeedManifest& m) { m.expires_at = "2026-06-01T00:00:00Z"; }), keys,
       "manifest expired", "manifest expired"},
      {"expired, a later key would verify too",
       resealed([](SignedSeedManifest& m) { m.expires_at = "2026-06-01T00:00:00Z"; }),
       {second.public_key, first.public_key, first.public_key}, "manifest expired", "manifest expired"},
      {"expiry unreadable", resealed([](SignedSeedManifest& m) { m.expires_at = "next tuesday"; }), keys,
       "manifest expiry invalid", "manifest expiry invalid"},
      {"expiry with fraction and blanks",
       resealed([](SignedSeedManifest& m) { m.expires_at = " 2029-01-01T00:00:00.5+02:00 "; }), keys, "", ""},
      {"generated_at not checked", resealed([](SignedSeedManifest& m) { m.generated_at = "whenever"; }), keys, "",
       ""},
  };
  for (const Row& row : rows) {
    const SignedSeedManifest manifest = row.make();
    auto node = verify_seed_manifest(row.keys, "mainnet", manifest, kNow);
    // An accepted manifest is turned into "", so one comparison covers both acceptance and the
    // exact error text.
    EXPECT_EQ(node ? "" : node.error().message(), row.node_error) << row.name;
    if (row.local_error == nullptr) continue;
    auto local = verify_manifest_local(row.keys, "mainnet", manifest, kNow);
    EXPECT_EQ(local ? "" : local.error().message(), row.local_error) << row.name;
  }
}

TEST(SeedManifestKeys, NodeDropsUnusableEntriesToolsRefuseThem) {
  const auto pair = manifest_key(3);
  const std::string good = testing::key_hex(pair);
  // Only the fourth entry survives, after trimming. The others are blank, not hex, one byte too
  // short and one byte too long.
  const auto node = parse_seed_manifest_pub_keys({"", "zz", good.substr(2), "  " + good + "\n", good + "00"});
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0], pair.public_key);

  auto tools = parse_trusted_pubkeys({" ", good, " " + good});
  ASSERT_TRUE(tools);
  // The blank entry is skipped, but the repeated key is kept: the tools' parser does not remove
  // duplicates.
  EXPECT_EQ(tools->size(), 2u);
  EXPECT_EQ(error_of(parse_trusted_pubkeys({"zz"})).message(),
            R"(invalid pubkey "zz": encoding/hex: invalid byte: U+007A 'z')");
  // "abcd" is valid hex but only two bytes, so it passes the decoding that stops "zz" and fails on
  // length.
  EXPECT_EQ(error_of(parse_trusted_pubkeys({"abcd"})).message(), R"(invalid Dilithium2 pubkey length for "abcd")");
  // Blank entries are no error by themselves; a list with nothing else in it is.
  EXPECT_EQ(error_of(parse_trusted_pubkeys({"", "  "})).message(), "no trusted pubkeys configured");
}

TEST(SeedManifestSeeds, HostPortsDefaultedBracketedAndUnique) {
  // The first two entries become the same text once trimmed and given the default port, and so do
  // the bare and the bracketed 2001:db8::5. Blank entries vanish, "host:" gets the default port
  // for its empty one, and the rest stay in first-seen order.
  EXPECT_EQ(unique_host_ports({"203.0.113.1", " 203.0.113.1:28444 ", "", "  ", "seed.example:9000", "2001:db8::5",
                               "[2001:db8::5]:28444", "[::1]", "host:"},
                              "28444"),
            (std::vector<std::string>{"203.0.113.1:28444", "seed.example:9000", "[2001:db8::5]:28444",
                                      "[::1]:28444", "host:28444"}));
}

}  // namespace
}  // namespace tarvel::p2p
