/*
 * Checks the conversion of JSON numbers to unsigned amounts, from text through the parser, so that
 * the parser picks each value's kind.
 */
#include "tarvel/merchant/service/json_values.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json_reader.h"

namespace tarvel::merchant {
namespace {

TEST(AsUint64, RoundsHalvesAwayFromZeroAndGivesZeroForTheRest) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"7", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"2.5", 3},
      {"2.4999", 2},
      {"0.5", 1},
      {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"0", 0},
      {"-3", 0},
      {"-2.5", 0},
      {"\"12\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const auto& [text, want] : cases) {
    auto value = common::json::parse(text);
    // A text that fails to parse ends the test here, before the value is dereferenced below.
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(as_uint64(*value), want) << text;
  }
}

}  // namespace
}  // namespace tarvel::merchant
