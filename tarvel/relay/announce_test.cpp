/*
 * Tests the announcements against stored vectors, in round trips from builder through encoder to
 * decoder, and at the edges of each limit. Cases that need a valid signature start from the
 * builders with a fixed time and magic. Cases about sizes or layout fill the structs by hand with
 * keys and signatures of a few bytes, which works because encode() and the decoders do no
 * cryptography. Refusals are compared by their exact message, so rewording an error or reordering
 * the checks behind it shows up here.
 */
#include "tarvel/relay/announce.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using namespace std::chrono_literals;
using common::testing::error_of;

constexpr std::uint32_t kMagic = 0xF4D2A9C1;
const common::Time kNow = common::Time::from_unix(1'700'000'000);

// Uses another identity number than the stranger in the verification test, whose key must differ
// from this one.
GatewayIdentity gateway_identity() {
  Identity node = testing::test_identity(9);
  return GatewayIdentity{node.pub, std::move(node.priv)};
}

// Boost.JSON throws on a missing key or a wrong type, so a malformed vector fails the test instead
// of yielding a default entry.
std::vector<GatewayMapEntry> entries_from(const boost::json::value& list) {
  std::vector<GatewayMapEntry> entries;
  for (const auto& entry : list.as_array()) {
    entries.push_back({std::string(entry.at("name").as_string()), std::string(entry.at("host").as_string()),
                       static_cast<std::uint8_t>(entry.at("flags").as_int64())});
  }
  return entries;
}

TEST(Announce, DigestsAndEncodingsMatchKnownAnswers) {
  const auto vectors = testing::load_vectors();
  const Bytes key = testing::hex_bytes(vectors.at("public_key"));
  const auto magic = static_cast<std::uint32_t>(vectors.at("magic").as_int64());

  const auto& self = vectors.at("announce");
  GatewayAnnounce announce{std::string(self.at("url").as_string()), key,
                           static_cast<std::uint64_t>(self.at("unix_sec").as_int64()),
                           testing::hex_bytes(self.at("signature"))};
  // The URL is trimmed by hand because announce_hash takes it as given. The map digest further
  // down gets its entries raw, since gateway_map_hash trims them itself.
  EXPECT_EQ(common::to_hex(announce_hash(magic, common::trim_space(announce.url), key, announce.unix_sec)),
            self.at("hash").as_string());
  auto encoded = announce.encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(common::to_hex(*encoded), self.at("encoded").as_string());

  const auto& map = vectors.at("map");
  GatewayMapAnnounce map_announce{entries_from(map.at("entries")), key,
                                  static_cast<std::uint64_t>(map.at("unix_sec").as_int64()),
                                  testing::hex_bytes(map.at("signature"))};
  EXPECT_EQ(common::to_hex(gateway_map_hash(magic, map_announce.entries, key, map_announce.unix_sec)),
            map.at("hash").as_string());
  auto map_encoded = map_announce.encode();
  ASSERT_TRUE(map_encoded);
  EXPECT_EQ(common::to_hex(*map_encoded), map.at("encoded").as_string());
}

TEST(Announce, DecodersReadOneMessageAndReportItsSize) {
  const auto identity = gateway_identity();
  auto announce = build_self_announce(&identity, kMagic, "  wss://gw.example/ws\n", kNow);
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->url, "wss://gw.example/ws");
  // The second entry has a blank name and is dropped by the builder, which leaves "a" and "b" at
  // indexes 0 and 1.
  auto map = build_map_announce(&identity, kMagic, {{"a", "h1", 1}, {" ", "x", 0}, {"b", "h2", 2}}, kNow);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->entries.size(), 2u);

  Bytes bytes = *announce->encode();
  const std::size_t first_size = bytes.size();
  const Bytes map_bytes = *map->encode();
  // Puts the map directly behind the self announcement, so the first decoder has to stop at its
  // own end and its size has to give the exact start of the second.
  bytes.insert(bytes.end(), map_bytes.begin(), map_bytes.end());
  auto decoded = decode_gateway_announce(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size, first_size);
  EXPECT_EQ(decoded->announce.url, announce->url);
  EXPECT_EQ(decoded->announce.gw_pub, announce->gw_pub);
  EXPECT_EQ(decoded->announce.unix_sec, announce->unix_sec);
  EXPECT_EQ(decoded->announce.sig, announce->sig);
  EXPECT_EQ(announce_hash(kMagic, decoded->announce.url, decoded->announce.gw_pub, decoded->announce.unix_sec),
            announce_hash(kMagic, "wss://gw.example/ws", identity.pub, 1'700'000'000));

  auto decoded_map = decode_gateway_map_announce(common::ByteSpan(bytes).subspan(first_size));
  ASSERT_TRUE(decoded_map);
  EXPECT_EQ(decoded_map->size, map_bytes.size());
  ASSERT_EQ(decoded_map->announce.entries.size(), 2u);
  EXPECT_EQ(decoded_map->announce.entries[1].host, "h2");
  EXPECT_EQ(decoded_map->announce.entries[1].flags, 2);
  // A skew of 0 s selects the default of 600 s; it does not demand an equal time.
  EXPECT_TRUE(decoded_map->announce.verify(kMagic, 0s, kNow));
}

TEST(Announce, UrlLengthBounds) {
  // One byte each is enough for key and signature, as encode() tests only their sizes.
  GatewayAnnounce announce{std::string(2048, 'u'), Bytes{1}, 5, Bytes{2}};
  EXPECT_TRUE(announce.encode());
  announce.url.push_back('u');
  EXPECT_EQ(error_of(announce.encode()).message(), "relay: bad pq announce lengths");
  // Trims to nothing, and the empty URL is reported ahead of the length checks.
  announce.url = " \t";
  EXPECT_EQ(error_of(announce.encode()).message(), "relay: empty announce url");
  announce.url = "u";
  announce.sig.clear();
  EXPECT_EQ(error_of(announce.encode()).message(), "relay: bad pq announce lengths");
  // One byte more than a u16 length can express.
  announce.sig = Bytes(65536, 1);
  EXPECT_EQ(error_of(announce.encode()).message(), "relay: bad pq announce lengths");
}

TEST(Announce, MapEntriesOutsideTheBoundsAreLeftOutOfBothEncodingAndDigest) {
  const auto identity = gateway_identity();
  // The two bad entries leave at different stages: the blank name is dropped by the builder, while
  // the 256-byte host stays in `map` and is skipped by the hash and the encoder. So `map` holds
  // two entries and the decoded one holds one, yet both verify under the same signature.
  auto map = build_map_announce(&identity, kMagic,
                                {{"a", std::string(256, 'h'), 0}, {"   ", "x", 0}, {"b", "h2", 7}}, kNow);
  ASSERT_TRUE(map);
  auto decoded = decode_gateway_map_announce(*map->encode());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->announce.entries.size(), 1u);
  EXPECT_EQ(decoded->announce.entries[0].name, "b");
  EXPECT_TRUE(decoded->announce.verify(kMagic, 0s, kNow));
  EXPECT_TRUE(map->verify(kMagic, 0s, kNow));  // the unencodable entry is not in the digest either

  // One entry above the limit of 1,024, each of them valid in itself, so that the count alone
  // causes the refusal.
  GatewayMapAnnounce too_many{std::vector<GatewayMapEntry>(1025, {"n", "h", 0}), Bytes{1}, 0, Bytes{1}};
  EXPECT_EQ(error_of(too_many.encode()).message(), "relay: bad pq gw map lengths");
}

TEST(Announce, MapVerificationRefusesSkewAndEveryAlteration) {
  const auto identity = gateway_identity();
  const std::vector<GatewayMapEntry> entries = {{"a", "h1", 1}, {"b", "h2", 2}};
  // Signs afresh for each offset, so the signature is valid and only the time can cause a refusal.
  auto stamped = [&](common::Duration offset) {
    auto map = build_map_announce(&identity, kMagic, entries, kNow + offset);
    EXPECT_TRUE(map);
    return *map;
  };
  EXPECT_TRUE(stamped(600s).verify(kMagic, 0s, kNow));
  // A negative skew selects the default too, and the lower end of the window is included.
  EXPECT_TRUE(stamped(-600s).verify(kMagic, -5s, kNow));
  EXPECT_EQ(error_of(stamped(601s).verify(kMagic, 0s, kNow)).message(), "relay: gw map time skew");
  EXPECT_EQ(error_of(stamped(-601s).verify(kMagic, 0s, kNow)).message(), "relay: gw map time skew");
  // 1500 ms is cut to 1 s, so a stamp one second ahead passes and one two seconds ahead does not.
  EXPECT_TRUE(stamped(1s).verify(kMagic, 1500ms, kNow));
  EXPECT_EQ(error_of(stamped(2s).verify(kMagic, 1500ms, kNow)).message(), "relay: gw map time skew");

  // Stamped at kNow, so the altered copies pass the time check and must fail at the signature.
  const GatewayMapAnnounce signed_map = stamped(0s);
  GatewayMapAnnounce reordered = signed_map;
  // The digest takes entries in list order, so swapping two of them changes it.
  std::swap(reordered.entries[0], reordered.entries[1]);
  GatewayMapAnnounce reflagged = signed_map;
  reflagged.entries[0].flags ^= 1;
  GatewayMapAnnounce other_key = signed_map;
  const Identity stranger = testing::test_identity(3);
  // The carried key is hashed and also used to verify, so the old signature fits neither the new
  // digest nor the new key.
  other_key.gw_pub = Bytes(stranger.pub.begin(), stranger.pub.end());
  for (const GatewayMapAnnounce* altered : {&reordered, &reflagged, &other_key}) {
    EXPECT_EQ(error_of(altered->verify(kMagic, 0s, kNow)).message(), "relay: bad pq gw map sig");
  }
  EXPECT_EQ(error_of(signed_map.verify(kMagic + 1, 0s, kNow)).message(), "relay: bad pq gw map sig");
}

TEST(Announce, DecoderRefusals) {
  const Bytes key = {7, 7};
  // Layout: URL length at 0, URL at 2, scheme at 3, key length at 5, signature length at 7, time
  // at 9, key at 17, signature at 19.
  const Bytes good = *GatewayAnnounce{"u", key, 9, Bytes{5}}.encode();  // 1 + 2 + 1 + 16 bytes
  Bytes bad_scheme = good;
  // Low byte of the little-endian scheme: 0x0102 becomes 0x0103.
  bad_scheme[3] = 0x03;
  Bytes zero_key = good;
  zero_key[5] = 0;
  zero_key[6] = 0;
  struct Case {
    Bytes bytes;
    std::string_view error;
  };
  // A 1-byte URL needs 17 bytes up to the end of the time, so 16 are truncated. With 19 of the 20
  // bytes the fixed fields are complete, and the missing signature byte is reported as bad
  // lengths.
  const Case announce_cases[] = {
      {Bytes{1}, "relay: truncated pq gw announce"},
      {Bytes(good.begin(), good.begin() + 16), "relay: truncated pq gw announce"},
      {bad_scheme, "relay: unsupported gateway announce scheme"},
      {zero_key, "relay: bad pq gw announce lengths"},
      {Bytes(good.begin(), good.end() - 1), "relay: bad pq gw announce lengths"},
  };
  for (const Case& c : announce_cases) {
    EXPECT_EQ(error_of(decode_gateway_announce(c.bytes)).message(), c.error) << common::to_hex(c.bytes);
  }

  // The entry fills 2 to 6, scheme is at 7, key length at 9, signature length at 11, time at 13,
  // key at 21 and signature at 23.
  const Bytes map = *GatewayMapAnnounce{{{"n", "h", 1}}, key, 9, Bytes{5}}.encode();  // 2 + 5 + 14 + 3
  Bytes bad_map_scheme = map;
  bad_map_scheme[8] = 0x03;
  Bytes zero_sig = map;
  zero_sig[11] = 0;
  // Bytes 01 04 read as 0x0401 = 1,025, one above the limit. Five bytes end before the host text.
  // Twenty leave 13 after the entry, one short of the fixed trailer fields.
  const Case map_cases[] = {
      {Bytes{1}, "relay: truncated pq gw map"},
      {Bytes{0x01, 0x04}, "relay: bad pq gw map count"},
      {Bytes(map.begin(), map.begin() + 5), "relay: truncated pq gw map"},
      {Bytes(map.begin(), map.begin() + 20), "relay: truncated pq gw map trailer"},
      {bad_map_scheme, "relay: unsupported gw map scheme"},
      {zero_sig, "relay: bad pq gw map lengths"},
      {Bytes(map.begin(), map.end() - 1), "relay: bad pq gw map lengths"},
  };
  for (const Case& c : map_cases) {
    EXPECT_EQ(error_of(decode_gateway_map_announce(c.bytes)).message(), c.error) << common::to_hex(c.bytes);
  }
  auto exact = decode_gateway_map_announce(map);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, map.size());
}

TEST(Announce, BuildersNeedAnIdentityAndContent) {
  // The null cases pass usable content and the content cases pass a usable identity, so each
  // refusal has one possible cause.
  const auto identity = gateway_identity();
  EXPECT_EQ(error_of(build_self_announce(nullptr, kMagic, "wss://g/ws", kNow)).message(),
            "relay: missing gateway ident");
  EXPECT_EQ(error_of(build_self_announce(&identity, kMagic, " ", kNow)).message(), "relay: missing advertise url");
  EXPECT_EQ(error_of(build_map_announce(nullptr, kMagic, {{"a", "h", 0}}, kNow)).message(),
            "relay: missing gateway ident");
  EXPECT_EQ(error_of(build_map_announce(&identity, kMagic, {}, kNow)).message(), "relay: empty broadcast map");
}

}  // namespace
}  // namespace tarvel::relay
