/*
 * Checks the varint and varbytes functions against fixed hex encodings and against each other. The
 * read table covers decoding, including every kind of refusal, while the write test sends boundary
 * values through writer, length function and reader in turn. The remaining tests cover the limited
 * reader and the length-prefixed fields. Failure cases also look at the reader's position, since
 * callers rely on a failed read consuming nothing.
 */
#include "tarvel/protocol/wire/compact_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/hex.h"

namespace tarvel::wire {
namespace {

using common::ByteReader;
using common::ByteWriter;
using common::Bytes;

// Unwraps the result without a check, so callers must pass well-formed hex.
Bytes hex(std::string_view text) { return common::from_hex(text).value(); }

// `value` selects which fields count: when it is set, `used` is compared and `error` ignored; when
// it is nullopt, `error` is compared and the position must still be 0.
struct ReadCase {
  std::string name;
  std::string input;                    // hex
  std::optional<std::uint64_t> value;   // expected value, or nullopt for an error
  std::size_t used = 0;                 // bytes consumed on success
  std::string error;                    // expected error text on failure
};

class ReadCompactSize : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCompactSize, DecodesCanonicalAndRefusesTheRest) {
  const ReadCase& c = GetParam();
  Bytes input = hex(c.input);
  ByteReader reader(input);
  auto got = read_compact_size(reader);
  if (c.value) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.value);
    // Catches a reader that takes too much: "fc0102" must stop after one byte and leave the other
    // two.
    EXPECT_EQ(reader.position(), c.used);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(reader.position(), 0u) << "a failed read must not move the reader";
  }
}

// The first field becomes part of the test name, so it must be unique and made of letters, digits
// and underscores. The non-canonical rows sit just under each width's minimum: "fdfc00" is 252 and
// "feffff0000" is 0xFFFF, each of which fits the next shorter form.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadCompactSize,
    testing::Values(
        ReadCase{"zero", "00", 0, 1, ""},
        ReadCase{"largest_single_byte", "fc", 252, 1, ""},
        ReadCase{"trailing_bytes_left", "fc0102", 252, 1, ""},
        ReadCase{"fd_smallest", "fdfd00", 253, 3, ""},
        ReadCase{"fd_largest", "fdffff", 0xFFFF, 3, ""},
        ReadCase{"fd_non_canonical", "fdfc00", std::nullopt, 0, "non-canonical varint"},
        ReadCase{"fd_zero", "fd0000", std::nullopt, 0, "non-canonical varint"},
        ReadCase{"fe_smallest", "fe00000100", 0x10000, 5, ""},
        ReadCase{"fe_non_canonical", "feffff0000", std::nullopt, 0, "non-canonical varint"},
        ReadCase{"ff_two_pow_32", "ff0000000001000000", 0x100000000, 9, ""},
        ReadCase{"ff_max", "ffffffffffffffffff", UINT64_MAX, 9, ""},
        ReadCase{"ff_non_canonical", "ffffffffff00000000", std::nullopt, 0, "non-canonical varint"},
        ReadCase{"empty", "", std::nullopt, 0, "short varint"},
        ReadCase{"fd_short", "fd01", std::nullopt, 0, "short varint"},
        ReadCase{"fe_short", "fe010203", std::nullopt, 0, "short varint"},
        ReadCase{"ff_short", "ff01020304050607", std::nullopt, 0, "short varint"}),
    [](const auto& info) { return info.param.name; });

// The values come in pairs around each change of width: 252 and 253, 0xFFFF and 0x10000,
// 0xFFFFFFFF and 0x100000000.
TEST(WriteCompactSize, RoundTripsEveryWidthBoundaryInShortestForm) {
  struct Case { std::uint64_t value; std::string hex; };
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {0xFFFF, "fdffff"},
      {0x10000, "fe00000100"},
      {0xFFFFFFFF, "feffffffff"},
      {0x100000000, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    ByteWriter out;
    write_compact_size(out, c.value);
    EXPECT_EQ(common::to_hex(out.view()), c.hex) << c.value;
    // Ties the separate threshold list in compact_size_length to what the writer really emits.
    EXPECT_EQ(compact_size_length(c.value), out.size()) << c.value;
    ByteReader reader(out.view());
    auto back = read_compact_size(reader);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(reader.empty());
  }
}

// The limit is inclusive: 253 passes with a maximum of 253 and fails with 252. The second half
// needs a fresh reader because the first one has moved past the value.
TEST(ReadCompactSizeLimited, RefusesValuesAboveTheMaximum) {
  Bytes input = hex("fdfd00");
  ByteReader at_limit(input);
  EXPECT_EQ(read_compact_size_limited(at_limit, 253).value(), 253u);

  ByteReader above(input);
  auto got = read_compact_size_limited(above, 252);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kVarintTooLargeError));
  EXPECT_EQ(got.error().message(), "varint/varbytes too large");
  EXPECT_EQ(above.position(), 0u);
}

TEST(VarBytes, WritesShortestPrefixAndReadsBack) {
  // These sizes give prefixes of 1, 1, 3 and 5 bytes, and size 0 covers a field that is a prefix
  // alone. Passing `size` as the maximum also shows that a length equal to the limit is accepted.
  for (std::size_t size : {std::size_t(0), std::size_t(252), std::size_t(253), std::size_t(70000)}) {
    Bytes payload(size, 0xAB);
    ByteWriter out;
    write_var_bytes(out, payload);
    EXPECT_EQ(out.size(), compact_size_length(size) + size);
    ByteReader reader(out.view());
    auto back = read_var_bytes(reader, size);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, payload);
    EXPECT_TRUE(reader.empty());
  }
  ByteWriter w252, w253;
  write_var_bytes(w252, Bytes(252));
  write_var_bytes(w253, Bytes(253));
  EXPECT_EQ(w252.view()[0], 0xFC);
  EXPECT_EQ(common::to_hex(common::ByteSpan(w253.view()).first(3)), "fdfd00");
}

// Each input is built to reach one check. "0b" declares 11 bytes and 11 follow, so the limit of 10
// is what fails; "05" declares five with four present. The last row is 2^63 in little-endian form,
// the smallest length reported as an overflow.
TEST(VarBytes, ReportsEachFailure) {
  struct Case { std::string input; std::uint64_t max; std::string error; };
  const Case cases[] = {
      {"", 10, "short varint"},
      {"fd0100", 10, "non-canonical varint"},
      {"0b" + std::string(22, '0'), 10, "varint/varbytes too large"},
      {"05aabbccdd", 10, "short varbytes"},
      // A huge declared length must fail on the bytes present, not try to allocate.
      {"feffffffff00", UINT64_MAX, "short varbytes"},
      {"ff0000000000000080", UINT64_MAX, "int overflow"},
  };
  for (const Case& c : cases) {
    Bytes input = hex(c.input);
    ByteReader reader(input);
    auto got = read_var_bytes(reader, c.max);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().message(), c.error) << c.input;
    EXPECT_EQ(reader.position(), 0u) << c.input;
  }
}

}  // namespace
}  // namespace tarvel::wire
