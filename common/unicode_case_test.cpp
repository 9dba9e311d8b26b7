/*
 * Checks lower-case mapping and UTF-8 validation against expected results held apart from the code
 * under test. The mapping is compared with a full table built from a data file, then tried on
 * values past the table's end. Validation runs over a small list of byte strings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "common/testdata_dir_test_support.h"

namespace common {
namespace {

// Every code point's simple lower-case mapping, identity except where the data file lists a pair.
std::vector<char32_t> expected_lower_case() {
  // One slot more than kMaxRune, so that U+10FFFF itself is a valid index.
  std::vector<char32_t> lower(kMaxRune + 1);
  for (char32_t rune = 0; rune <= kMaxRune; ++rune) lower[rune] = rune;
  std::ifstream in(std::string(TESTDATA_DIR) + "/lower_case_pairs.txt");
  EXPECT_TRUE(in.good()) << "cannot open lower_case_pairs.txt";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t rune = 0, mapped = 0;
    // Both fields are hex without needing a prefix: "0041 0061" sets lower[0x41] to 0x61.
    fields >> std::hex >> rune >> mapped;
    EXPECT_TRUE(fields && rune <= kMaxRune) << line;
    // EXPECT_TRUE records a failure but carries on, so this test is what prevents a write past the
    // table.
    if (rune <= kMaxRune) lower[rune] = mapped;
  }
  return lower;
}

TEST(ToLowerRune, AgreesWithUnicodeDataForEveryCodePoint) {
  const std::vector<char32_t> want = expected_lower_case();
  int mismatches = 0;
  for (char32_t rune = 0; rune <= kMaxRune; ++rune) {
    if (to_lower_rune(rune) == want[rune]) continue;
    ADD_FAILURE() << std::hex << "U+" << std::uint32_t(rune) << " -> U+" << std::uint32_t(to_lower_rune(rune))
                  << ", want U+" << std::uint32_t(want[rune]);
    // Stops at the tenth mismatch, since a missing data file would otherwise report every cased
    // letter.
    if (++mismatches == 10) break;
  }
}

TEST(ToLowerRune, RunesBeyondUnicodeAreKept) {
  for (char32_t rune : {char32_t(kMaxRune + 1), char32_t(0xFFFFFFFF)}) EXPECT_EQ(to_lower_rune(rune), rune);
}

TEST(ValidUtf8, AsUtf8ValidString) {
  const struct {
    // Built from a plain literal, so a case containing a NUL byte would be cut short there.
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"pqprod", true},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte runes
      {"\xEF\xBF\xBD", true},                        // U+FFFD written out is valid
      {"\xC3", false},                                 // cut sequence
      {"\xC0\x80", false},                             // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size();
}

}  // namespace
}  // namespace common
