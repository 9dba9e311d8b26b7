#include "common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

namespace common {
namespace {

template <typename T>
bool all_zero(const T& storage) {
  return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; });
}

template <std::size_t N>
std::uint64_t sum(const std::array<std::uint64_t, N>& values) {
  std::uint64_t total = 0;
  for (std::uint64_t v : values) total += v;
  return total;
}

TEST(Wiped, BehavesAsItsValue) {
  Wiped<std::array<std::uint64_t, 4>> carries;
  EXPECT_EQ(sum(carries), 0u);  // value-initialised, and deduced as the array it is
  carries = {1, 2, 3, 4};
  carries[0] = 7;
  EXPECT_EQ(sum(carries), 16u);
  const Wiped<std::array<std::uint64_t, 4>> copy = carries;
  EXPECT_EQ(copy, (std::array<std::uint64_t, 4>{7, 2, 3, 4}));

  Wiped<std::uint64_t> fee = 5;
  fee += 10;
  fee -= 1;
  const std::uint64_t plain = fee;
  EXPECT_EQ(plain, 14u);
  EXPECT_EQ(Wiped<std::uint64_t>(), 0u);
}

TEST(Wiped, WipesItsValueOnRelease) {
  using Carries = Wiped<std::array<std::uint64_t, 4>>;
  alignas(Carries) unsigned char array_storage[sizeof(Carries)];
  Carries* carries = new (array_storage) Carries(std::array<std::uint64_t, 4>{1, 2, 3, 4});
  EXPECT_FALSE(all_zero(array_storage));
  carries->~Carries();
  EXPECT_TRUE(all_zero(array_storage));

  using Fee = Wiped<std::uint64_t>;
  alignas(Fee) unsigned char scalar_storage[sizeof(Fee)];
  Fee* fee = new (scalar_storage) Fee(0x1122334455667788);
  EXPECT_FALSE(all_zero(scalar_storage));
  fee->~Fee();
  EXPECT_TRUE(all_zero(scalar_storage));
}

}  // namespace
}  // namespace common
