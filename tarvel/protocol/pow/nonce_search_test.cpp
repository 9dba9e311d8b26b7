#include "tarvel/protocol/pow/nonce_search.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::pow {
namespace {

using Outcome = NonceSearchResult::Outcome;
using common::testing::error_of;

HeaderV1 header_with(std::uint32_t bits, std::uint32_t nonce) {
  HeaderV1 h;
  h.version = 1;
  for (std::size_t i = 0; i < 32; ++i) {
    h.prev_hash[i] = std::uint8_t(3 * i);
    h.merkle_root[i] = std::uint8_t(0x55 ^ i);
  }
  h.time = 1'700'000'000;
  h.bits = bits;
  h.nonce = nonce;
  return h;
}

params::ChainParams limit(std::uint32_t bits) {
  params::ChainParams params;
  params.pow_limit_bits = bits;
  return params;
}

// The search agrees with the one-nonce-at-a-time definition: the first nonce it returns is the
// first that validate_header_pow accepts, from 0 and from a start past an earlier hit.
TEST(SearchNonce, FindsTheFirstNonceTheHeaderCheckAccepts) {
  const params::ChainParams params = limit(0x1F00FFFF);
  for (std::uint32_t bits : {0x1F00FFFFu, 0x1E0FFFFFu}) {
    const auto expected = first_valid_nonce(header_with(bits, 0));
    ASSERT_TRUE(expected);
    auto found = search_nonce(header_with(bits, 0), params);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->outcome, Outcome::found);
    EXPECT_EQ(found->nonce, *expected) << std::hex << bits;
    EXPECT_TRUE(validate_header_pow(header_with(bits, found->nonce), params));

    auto later = search_nonce(header_with(bits, *expected + 1), params);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->outcome, Outcome::found);
    EXPECT_GT(later->nonce, *expected);
    EXPECT_TRUE(validate_header_pow(header_with(bits, later->nonce), params));
    for (std::uint32_t n = *expected + 1; n < later->nonce; ++n) {
      EXPECT_FALSE(validate_header_pow(header_with(bits, n), params)) << n;
    }
  }
}

TEST(SearchNonce, RefusesTargetsTheNonceCannotChangeAndEndsAtTheWrap) {
  const params::ChainParams params = limit(0x1E0FFFFF);
  EXPECT_EQ(error_of(search_nonce(header_with(0x1E000000, 0), params)).message(), "invalid target");
  EXPECT_EQ(error_of(search_nonce(header_with(0x1F00FFFF, 0), params)).message(), "target above pow limit");
  // The hardest target the limit allows is not met in the last few nonces.
  auto wrapped = search_nonce(header_with(0x03000001, 0xFFFFFF00), limit(0x03000001));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->outcome, Outcome::wrapped);
}

// A limited search pauses after exactly its tries, where the next one starts; a hit inside the
// limit is found as without one, and the wrap still ends a search that reaches it first.
TEST(SearchNonce, ALimitedSearchPausesWhereTheNextOneStarts) {
  const params::ChainParams hard = limit(0x03000001);
  const struct {
    std::uint32_t start;
    std::uint64_t tries;
    Outcome outcome;
    std::uint32_t nonce;
  } cases[] = {
      {77, 1, Outcome::paused, 78},
      {77, 100'000, Outcome::paused, 100'077},  // more than one stop-check batch
      {0xFFFFFF00, 0x100, Outcome::wrapped, 0},
      {0xFFFFFF00, 0x101, Outcome::wrapped, 0},
      {0xFFFFFF00, 0xFF, Outcome::paused, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto searched = search_nonce(header_with(0x03000001, c.start), hard, {}, c.tries);
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->outcome, c.outcome) << c.start << " + " << c.tries;
    EXPECT_EQ(searched->nonce, c.nonce) << c.start << " + " << c.tries;
  }
  const params::ChainParams easy = limit(0x1F00FFFF);
  const auto expected = first_valid_nonce(header_with(0x1F00FFFF, 0));
  ASSERT_TRUE(expected);
  auto found = search_nonce(header_with(0x1F00FFFF, 0), easy, {}, *expected + 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->outcome, Outcome::found);
  EXPECT_EQ(found->nonce, *expected);
  auto short_of_it = search_nonce(header_with(0x1F00FFFF, 0), easy, {}, *expected);
  ASSERT_TRUE(short_of_it);
  EXPECT_EQ(short_of_it->outcome, Outcome::paused);
  EXPECT_EQ(short_of_it->nonce, *expected);
}

TEST(SearchNonce, AStopRequestEndsTheSearchBeforeTheNextBatch) {
  std::stop_source stop;
  stop.request_stop();
  auto stopped = search_nonce(header_with(0x03000001, 77), limit(0x03000001), stop.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->outcome, Outcome::stopped);
  EXPECT_EQ(stopped->nonce, 77u);
}

}  // namespace
}  // namespace tarvel::pow
