#include "tarvel/protocol/pow/asert.h"

#include <gtest/gtest.h>

namespace tarvel::pow {
namespace {

TEST(Exp2FracQ16, Table) {
  struct Case { std::uint32_t f; std::uint32_t result; };
  const Case cases[] = {{0, 65536}, {1, 65536}, {22, 65551}, {10922, 73559}, {32768, 92677}, {65535, 130970}};
  for (const Case& c : cases) EXPECT_EQ(exp2_frac_q16(c.f), c.result) << c.f;
}

constexpr AsertSchedule kMainnet{480, 2880, 0x1F00FFFF};

// Parent bits 0x1D0FFFFF at height 100, child at height 101.
TEST(Asert, WorkedExamples) {
  struct Case { std::int64_t delta; std::uint32_t bits; };
  const Case cases[] = {
      {480, 0x1D0FFFFF},     // on schedule
      {481, 0x1D1000EE},     // one second late
      {479, 0x1D04003B},     // one second early: the negative-fraction rule quarters the target
      {0, 0x1D047D5B},
      {3360, 0x1D1FFFFE},    // one half-life late doubles
      {-2400, 0x1D07FFFF},   // one half-life early halves
      {100000, 0x1E00FFFF},  // clamped at four half-lives
  };
  const std::uint32_t parent_time = 1'000'000;
  for (const Case& c : cases) {
    auto bits = asert({0x1D0FFFFF, parent_time, 100}, std::uint32_t(parent_time + c.delta), 101, kMainnet);
    ASSERT_TRUE(bits) << c.delta << ": " << bits.error().message();
    EXPECT_EQ(*bits, c.bits) << "delta " << c.delta;
  }
}

TEST(Asert, ClampsToThePowLimit) {
  auto bits = asert({0x1F00FFFF, 1000, 0}, 1000 + 100000, 1, kMainnet);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, 0x1F00FFFFu);
}

TEST(Asert, TimeBeforeTheAnchorIsSignedNotWrapped) {
  // The evaluation time lies before the reference time: a negative difference, clamped at -4 half-lives.
  auto bits = asert({0x1D0FFFFF, 1'000'000, 100}, 0, 101, kMainnet);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, 0x1D00FFFFu);
}

TEST(Asert, Errors) {
  struct Case { AsertAnchor anchor; std::int64_t eval_height; AsertSchedule schedule; std::string error; };
  const Case cases[] = {
      {{0x1D0FFFFF, 0, 5}, 5, {480, 0, 0x1F00FFFF}, "asert halflife=0"},  // wins over the height check
      {{0x1D0FFFFF, 0, 5}, 5, kMainnet, "asert evalHeight<=refHeight"},
      {{0x1D0FFFFF, 0, 5}, 4, kMainnet, "asert evalHeight<=refHeight"},
      {{0x1D800001, 0, 5}, 6, kMainnet, "asert invalid ref target"},
      {{0x1D000000, 0, 5}, 6, kMainnet, "asert invalid ref target"},
      // 1 shifted right by up to four bits and scaled stays below 1.
      {{0x01010000, 0, 5}, 6, kMainnet, "asert produced non-positive target"},
  };
  for (const Case& c : cases) {
    auto bits = asert(c.anchor, 0, c.eval_height, c.schedule);
    ASSERT_FALSE(bits) << c.error;
    EXPECT_EQ(bits.error().message(), c.error);
  }
}

TEST(Asert, ExtremeHeightGapsClampInsteadOfOverflowing) {
  auto bits = asert({0x1D0FFFFF, 0, INT64_MIN}, 0, INT64_MAX, kMainnet);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, 0x1D00FFFFu);  // as early as the clamp allows: 2^-4
}

}  // namespace
}  // namespace tarvel::pow
