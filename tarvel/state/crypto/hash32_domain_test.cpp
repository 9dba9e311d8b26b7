/*
 * Compares the hash with fixed answers for no parts, several parts and an empty part.
 */
#include "tarvel/state/crypto/hash32_domain.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::crypto {
namespace {

// Known answers from scripts/gen_script_vectors.py.
TEST(Hash32Domain, KnownAnswers) {
  const common::Bytes ab = {'a', 'b'};
  struct Case { std::string_view tag; std::vector<common::ByteSpan> parts; std::string_view hex; };
  // An empty part still counts: {ab, {}} is hashed as 00 'a' 'b' 00 00 after the tag, the last
  // zero closing the list.
  const Case cases[] = {
      {"t", {}, "81a54ae66aa5a167a2fe4643081af182569b7c07709001c5c0ca1ac4ff2c97a9"},
      {"tx", {ab, {}}, "08eb09f60a0c13fb2a3918cfda63a506eda5967c70656561cad22eedee964fbf"},
      {"", {common::ByteSpan{}}, "854a09875d2c5f2b4ebf83741983b573b41e7dbceaa54c6af1acf041c7b0d72e"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::to_hex(hash32_domain(c.tag, c.parts)), c.hex) << c.tag;
}

}  // namespace
}  // namespace tarvel::crypto
