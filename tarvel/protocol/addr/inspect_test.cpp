/*
 * Tests the address inspector, often by comparing its whole JSON reply with an expected string,
 * which pins field order and omitted fields as well as values. A fixture supplies mainnet
 * parameters and one valid ring address, which several tests vary by case, white space, Kelvin
 * signs or an extra character. Later tests cover the length limits that decide which texts reach
 * the ring decoder and the Base58 attempt. The last one feeds the JSON writer a hand-built record,
 * without the inspector.
 */
#include "tarvel/protocol/addr/inspect.h"

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::addr {
namespace {

using common::testing::error_of;

// These two fields appear in every reply made with parameters, even for blank text, because they
// are set before the text is judged.
constexpr std::string_view kHead = R"("network":"mainnet","hrp":"tvlr")";
constexpr std::string_view kMarker = R"("marker":"TARVEL_DRAVI_STYLE_ADDRESS_INSPECTOR_CR5T3=1")";

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `params_` must be declared before `ring_`, whose initialiser encodes with it. The key bytes
// follow i * 31 modulo 256, so that each run gets the same key.
class InspectTest : public ::testing::Test {
 protected:
  params::ChainParams params_ = *params::active(params::empty_env());
  std::string ring_ = [this] {
    common::Bytes key(kMlKem768PublicKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 31);
    return *encode_ring_address(&params_, key);
  }();

  std::string json(std::string_view text) { return address_info_json(inspect_address(&params_, text)); }
};

TEST_F(InspectTest, RingAddressWithBlanksAndUpperCase) {
  std::string upper = ring_;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The fingerprint is taken over the lower-cased text, so the hash of `ring_` is expected for
  // both spellings.
  const auto digest = primitives::sha256(common::as_bytes(ring_));
  const std::string fingerprint = common::to_hex(common::ByteSpan(digest.data(), 8));

  const auto lower_info = inspect_address(&params_, "  " + ring_ + "\n");
  const auto upper_info = inspect_address(&params_, upper);
  EXPECT_TRUE(lower_info.ok);
  EXPECT_EQ(lower_info.fingerprint.size(), 16u);
  EXPECT_EQ(lower_info.fingerprint, upper_info.fingerprint);

  // 1185 is the key's 1184 bytes plus one. The braces of the JSON object are doubled because fmt
  // reads single ones as fields.
  EXPECT_EQ(address_info_json(lower_info),
            fmt::format(R"({{"ok":true,"address":"{0}","normalized":"{0}",{1},"address_class":"murok-v4-mlkem-ring",)"
                        R"("payload_bytes":1185,"mlkem_pub_bytes":1184,"fingerprint":"{2}","usable_for_receive":true,)"
                        R"("usable_for_mining_payout":true,"secret_required":false,{3}}})",
                        ring_, kHead, fingerprint, kMarker));
  EXPECT_EQ(upper_info.address, upper);
  EXPECT_EQ(upper_info.normalized, ring_);
}

TEST_F(InspectTest, TrimsUnicodeWhiteSpace) {
  // Ideographic space, no-break space and paragraph separator are all multi-byte in UTF-8, so
  // trimming ASCII blanks alone would leave them in place.
  const auto info = inspect_address(&params_, "\u3000\u00a0" + ring_ + "\u2029");
  EXPECT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.address, ring_);
}

TEST_F(InspectTest, DisabledAndInvalidClasses) {
  const std::string segwit = testing::segwit_text("tvl", 0, common::Bytes(20, 0x42));
  const std::string base58 = testing::encode_base58_check(0, common::Bytes(20, 0x42));
  const std::string flags = R"("usable_for_receive":false,"usable_for_mining_payout":false,"secret_required":false)";

  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {segwit,
       fmt::format(R"({{"ok":false,"address":"{0}","normalized":"{0}",{1},"address_class":"transparent-p2wpkh-disabled",{2},)"
                   R"("error":"transparent address class is disabled on production Tarvel wallet path",)"
                   R"("warning":"transparent P2WPKH addresses are decoded for diagnostics only; production Tarvel )"
                   R"(receive/mining payout should use tvlr1 Murok-native ring addresses",{3}}})",
                   segwit, kHead, flags, kMarker)},
      {base58,
       fmt::format(R"({{"ok":false,"address":"{0}","normalized":"{1}",{2},"address_class":"base58check-disabled-version-0",)"
                   R"("payload_bytes":20,{3},"error":"base58 address class is disabled on production Tarvel wallet path",)"
                   R"("warning":"base58 transparent addresses are legacy diagnostics only and are not a production )"
                   R"(Tarvel receive address",{4}}})",
                   base58, lower_ascii(base58), kHead, flags, kMarker)},
      {" \t ", fmt::format(R"({{"ok":false,"address":"",{0},{1},"error":"address is empty",{2}}})", kHead, flags, kMarker)},
      {"tvl1<x>", fmt::format(R"({{"ok":false,"address":"tvl1\u003cx\u003e","normalized":"tvl1\u003cx\u003e",{0},{1},)"
                              R"("error":"short bech32",{2}}})",
                              kHead, flags, kMarker)},
      {ring_ + "q",
       fmt::format(R"({{"ok":false,"address":"{0}","normalized":"{0}",{1},{2},"error":"checksum mismatch",{3}}})",
                   ring_ + "q", kHead, flags, kMarker)},
  };
  // "tvl1<x>" has seven bytes, one below the Bech32 minimum; neither fallback recognises it, so
  // the ring decoder's message stands. An added 'q' keeps the separator and characters valid and
  // breaks only the checksum. The segwit reply has no payload size, as that branch leaves it zero
  // and zero is omitted.
  for (const auto& c : cases) EXPECT_EQ(json(c.text), c.want) << c.text;
}

TEST_F(InspectTest, WithoutParams) {
  // Address and normalized text are filled in before the null check, network and hrp after it, so
  // only the first two appear.
  EXPECT_EQ(address_info_json(inspect_address(nullptr, "Abc")),
            fmt::format(R"({{"ok":false,"address":"Abc","normalized":"abc","usable_for_receive":false,)"
                        R"("usable_for_mining_payout":false,"secret_required":false,"error":"nil chain params",{}}})",
                        kMarker));
}

TEST_F(InspectTest, NormalizedLowerCasesEveryRune) {
  const struct {
    std::string text;
    std::string normalized;
  } cases[] = {
      {"TVLR1\u212AQ", "tvlr1kq"},                // KELVIN SIGN becomes 'k'
      {" \u0130\u03A3\xFF ", "i\u03C3\uFFFD"},   // İ, Σ; an invalid byte becomes U+FFFD
  };
  // `normalized` is set before any decoding, so neither text needs to be a valid address.
  for (const auto& c : cases) EXPECT_EQ(inspect_address(&params_, c.text).normalized, c.normalized) << c.text;
}

// Every character after "tvlr1" that is a 'k' written as the Kelvin sign (3 bytes), which the
// decoder lower-cases to 'k'.
std::string with_kelvin_signs(const std::string& address) {
  std::string out = address.substr(0, 5);
  for (char c : address.substr(5)) out += c == 'k' ? std::string("\u212A") : std::string(1, c);
  return out;
}

TEST_F(InspectTest, LengthBoundAdmitsEveryReadableAddress) {
  // A valid address written with Kelvin signs is longer in bytes than 1907, and still valid.
  const std::string kelvin = with_kelvin_signs(ring_);
  // Fails if `ring_` had no 'k' to replace, when the test would prove nothing.
  ASSERT_GT(kelvin.size(), kRingAddressLength);
  const auto info = inspect_address(&params_, kelvin);
  EXPECT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.fingerprint, inspect_address(&params_, ring_).fingerprint);

  // The longer legacy ring address (2010 characters) gets its own text.
  const common::Bytes legacy(kLegacyRingPayloadLong, 0x6B);
  const std::string legacy_text = *encode_bech32("tvlr", *convert_bits(legacy, 8, 5, true));
  ASSERT_EQ(legacy_text.size(), 2010u);
  EXPECT_EQ(inspect_address(&params_, legacy_text).error,
            "legacy ring address contains scan/spend fields and is disabled; generate a Murok-v4 ML-KEM address");
  EXPECT_EQ(inspect_address(&params_, with_kelvin_signs(legacy_text)).error,
            inspect_address(&params_, legacy_text).error);

  // The bound: 5 + 2005 * 3 bytes are read, one more byte is refused before any decoding.
  const std::string longest = "tvlr1" + std::string(2005 * 3, 'q');
  // 6020 bytes of valid characters get the decoder's own error, which shows that they were read;
  // one more byte gets the length error instead.
  EXPECT_EQ(inspect_address(&params_, longest).error, "checksum mismatch");
  EXPECT_EQ(inspect_address(&params_, longest + "q").error, "address too long");
}

TEST_F(InspectTest, Base58IsTriedOnShortTextOnly) {
  // Base58Check texts up to the length of a ring address are recognised; longer digit strings get
  // the ring decoder's answer without the quadratic Base58 attempt.
  const std::string short_text = testing::encode_base58_check(0, common::Bytes(1390, 0x42));
  // Base58 needs about 1.37 characters per byte. The 1390-byte payload with version and checksum
  // is 1395 bytes, or about 1905 characters; a payload of 1500 gives about 2055, past the 1907
  // limit.
  ASSERT_LE(short_text.size(), kRingAddressLength);
  EXPECT_EQ(inspect_address(&params_, short_text).address_class, "base58check-disabled-version-0");
  const std::string long_text = testing::encode_base58_check(0, common::Bytes(1500, 0x42));
  ASSERT_GT(long_text.size(), kRingAddressLength);
  const auto info = inspect_address(&params_, long_text);
  EXPECT_EQ(info.error, error_of(decode_ring_address(&params_, long_text)).message());
  // The text is valid Base58Check, so an empty class shows that the attempt was skipped, not that
  // it failed.
  EXPECT_TRUE(info.address_class.empty());
}

TEST_F(InspectTest, LongBase58TextIsRefusedBeforeDecoding) {
  // Valid Base58 digits far beyond any address length; decoding them would be quadratic.
  const std::string hostile(1 << 20, 'z');
  // About a million characters against a limit of 6020 bytes; the exact message shows that the
  // length check answered and not a decoder.
  const auto info = inspect_address(&params_, hostile);
  EXPECT_EQ(info.error, "address too long");
  EXPECT_TRUE(info.address_class.empty());
}

TEST(AddressInfoJson, EscapesLikeGo) {
  AddressInfo info;
  // Thirteen bytes: the quote, backslash, control byte, '&' and U+2028 are escaped, the lone 0xFF
  // becomes U+FFFD, and the valid two-byte 'é' passes unchanged. Empty strings and zero sizes
  // vanish from the reply, but false booleans stay.
  info.address = std::string("a\"b\\c\x01&\xE2\x80\xA8\xFF\xC3\xA9", 13);
  info.marker = "m";
  EXPECT_EQ(address_info_json(info),
            R"({"ok":false,"address":"a\"b\\c\u0001\u0026\u2028\ufffdé","usable_for_receive":false,)"
            R"("usable_for_mining_payout":false,"secret_required":false,"marker":"m"})");
}

}  // namespace
}  // namespace tarvel::addr
