#include "murokcore/lattice/mul_add_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "murokcore/lattice/modq.h"

namespace murok::lattice::detail {
namespace {

// Each vector kernel this processor runs against the portable one: the extreme coefficients and
// scalars (where a wrong reduction shows first), random ones, and lengths that leave a tail
// shorter than a register.
TEST(MulAddKernels, VectorKernelsMatchThePortableOne) {
  std::vector<std::pair<const char*, MulAddKernel>> kernels;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.emplace_back("avx2", &mul_add_mod_avx2);
  if (__builtin_cpu_supports("avx512f")) kernels.emplace_back("avx512", &mul_add_mod_avx512);
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel runs here";

  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> coefficient(0, kQMinus1);
  const std::uint64_t extremes[] = {0, 1, 2, kQMinus1 - 1, kQMinus1};
  std::vector<std::uint64_t> scalars(std::begin(extremes), std::end(extremes));
  for (int i = 0; i < 200; ++i) scalars.push_back(coefficient(random));

  for (const std::size_t count : {std::size_t(kN), std::size_t(13)}) {
    std::vector<std::uint64_t> a(count), b(count);
    for (const std::uint64_t scalar : scalars) {
      for (std::size_t i = 0; i < count; ++i) {
        a[i] = i < 5 ? extremes[i] : coefficient(random);
        b[i] = i < 5 ? extremes[4 - i] : coefficient(random);
      }
      std::vector<std::uint64_t> expected = a;
      mul_add_mod_portable(expected.data(), b.data(), scalar, count);
      for (const auto& [name, kernel] : kernels) {
        std::vector<std::uint64_t> got = a;
        kernel(got.data(), b.data(), scalar, count);
        ASSERT_EQ(got, expected) << name << " scalar " << scalar << " count " << count;
      }
    }
  }
}

// The portable kernel itself, on values worked by hand: (q-1) + (q-1)(q-1) = (q-1) + 1 = 0 mod q.
TEST(MulAddKernels, PortableKernelKnownValues) {
  std::uint64_t a[] = {kQMinus1, 5, 0};
  const std::uint64_t b[] = {kQMinus1, 7, kQMinus1};
  mul_add_mod_portable(a, b, kQMinus1, 3);
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(a[1], (5 + 7 * kQMinus1) % kQ);
  EXPECT_EQ(a[2], 1u);
}

}  // namespace
}  // namespace murok::lattice::detail
