/*
 * Checks both Base58 decoders against fixed values and against the encoders from the test support
 * header. The plain decoder is tested on hand-computed numbers, round trips and refused
 * characters. The checked decoder is tested on good texts and on texts for each of its three
 * errors.
 */
#include "tarvel/protocol/addr/base58.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvel/protocol/addr/address_test_support.h"

namespace tarvel::addr {
namespace {

using testing::encode_base58;
using testing::encode_base58_check;

TEST(Base58, DecodeTable) {
  const struct {
    std::string text;
    common::Bytes want;
  } cases[] = {
      {"", {}},
      {"1", {0}},
      {"1111", {0, 0, 0, 0}},
      {"2", {1}},
      {"z", {57}},
      {"21", {58}},
      {"5R", {1, 0}},  // 4*58 + 24 = 256
      {"11z", {0, 0, 57}},
  };
  for (const auto& c : cases) {
    auto got = decode_base58(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Base58, RoundTripsThroughReferenceEncoder) {
  // Two zeros in front and one inside: the prefixes cover empty input, zeros only, and a zero that
  // must stay within the number.
  common::Bytes data{0, 0, 1, 2, 0xFF, 0x80, 0, 7};
  for (std::size_t n = 0; n <= data.size(); ++n) {
    common::ByteSpan prefix(data.data(), n);
    auto got = decode_base58(encode_base58(prefix));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, common::Bytes(prefix.begin(), prefix.end())) << n;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // '0', 'O', 'I' and 'l' are absent from the alphabet; the last text has bytes above 127, which
  // must index the table as unsigned values.
  for (const char* text : {"0", "abcO", "I11", "2l", "ab c", "\xC3\xA9"}) {
    auto got = decode_base58(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "invalid base58 char") << text;
  }
}

TEST(Base58Check, DecodesVersionAndPayload) {
  const common::Bytes payload(20, 0xAB);
  auto got = decode_base58_check(encode_base58_check(0, payload));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version, 0);
  EXPECT_EQ(got->payload, payload);

  // With no payload the decoded text is exactly five bytes, the shortest that passes the length
  // check.
  auto empty_payload = decode_base58_check(encode_base58_check(5, {}));
  ASSERT_TRUE(empty_payload);
  EXPECT_EQ(empty_payload->version, 5);
  EXPECT_TRUE(empty_payload->payload.empty());
}

TEST(Base58Check, Errors) {
  std::string valid = encode_base58_check(0, common::Bytes(20, 7));
  std::string broken = valid;
  // The new last character always differs and is still a Base58 digit, so the text gets as far as
  // the checksum comparison.
  broken.back() = broken.back() == 'z' ? 'y' : 'z';
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"0abc", "invalid base58 char"},
      {"", "short b58check"},
      {encode_base58(common::Bytes{1, 2, 3, 4}), "short b58check"},
      {broken, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto got = decode_base58_check(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarvel::addr
