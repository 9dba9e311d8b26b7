#pragma once
// a <- a + s * b mod q over whole coefficient arrays, the inner step of every linear combination of
// the verifier and the prover: a portable kernel and AVX2 and AVX-512 ones chosen once at run time
// by what the processor offers. All three give the same canonical result and none branches on the
// coefficients, so secret operands are safe in each.

#include <cstddef>
#include <cstdint>

namespace murok::lattice::detail {

// The kernels' contract: `a` and `b` hold `count` canonical coefficients (below q) and `scalar` is
// below q; every a[i] becomes (a[i] + scalar * b[i]) mod q.
using MulAddKernel = void (*)(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar, std::size_t count);

void mul_add_mod_portable(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar, std::size_t count);
// REQUIRES: the processor has AVX2 (resp. AVX-512F).
void mul_add_mod_avx2(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar, std::size_t count);
void mul_add_mod_avx512(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar, std::size_t count);

// The widest kernel this processor runs, picked on the first call.
MulAddKernel mul_add_mod_kernel();

}  // namespace murok::lattice::detail
