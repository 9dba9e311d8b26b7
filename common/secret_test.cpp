#include "common/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "common/freed_memory_test.h"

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

// A password of 8 to 15 bytes, which a std::string keeps inside the object where no allocator wipes
// it, lives outside a SecretString; the plain string shows that the check can see it.
TEST(SecretString, KeepsNoByteOfAShortTextInsideTheObject) {
  constexpr std::string_view kPassword = "hunter2!x";
  const auto holds_password = [&](const unsigned char* storage, std::size_t size) {
    return std::search(storage, storage + size, kPassword.begin(), kPassword.end()) != storage + size;
  };
  alignas(std::string) unsigned char plain_storage[sizeof(std::string)];
  auto* plain = new (plain_storage) std::string(kPassword);
  EXPECT_TRUE(holds_password(plain_storage, sizeof plain_storage));
  plain->~basic_string();

  alignas(SecretString) unsigned char secret_storage[sizeof(SecretString)];
  auto* secret = new (secret_storage) SecretString(kPassword);
  EXPECT_EQ(secret->view(), kPassword);
  EXPECT_FALSE(holds_password(secret_storage, sizeof secret_storage));
  secret->~SecretString();
}

// Growing, copying, moving, clearing and releasing leave the text in no freed block; a plain
// string that grows the same way leaves it behind, which shows that the watch sees such blocks.
TEST(SecretString, LeavesNoCopyInFreedMemory) {
  constexpr std::string_view kWords = "correct horse battery staple";
  constexpr std::string_view kPrefix = "correct ";  // held by every buffer the text outgrows
  {
    testing::FreedMemoryWatch watch(kPrefix);
    {
      std::string plain;
      for (const char c : kWords) plain.push_back(c);
    }
    EXPECT_TRUE(watch.saw_text());
  }
  testing::FreedMemoryWatch watch(kPrefix);
  {
    SecretString grown;
    for (const char c : kWords) grown.push_back(c);
    EXPECT_EQ(grown.view(), kWords);
    SecretString copy = grown;
    EXPECT_EQ(copy, grown);
    const SecretString moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // a moved-from string is empty
    EXPECT_EQ(moved.view(), kWords);
    grown.clear();
    EXPECT_TRUE(grown.empty());
    grown.append(kWords);
    grown.append(kWords);
  }
  EXPECT_FALSE(watch.saw_text());
}

}  // namespace
}  // namespace common
