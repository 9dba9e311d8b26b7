#pragma once
// Test support for the hidden-amount range proof: the asset id and 32-byte context of the tests, and
// one transfer proof (inputs 10; outputs 3 and 5; fee 2) built once per test process, which the
// rejection tables alter copy by copy.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/hidden_range_prover.h"

namespace murok::proofs::native::testing {

inline lattice::Seed test_asset_id() {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(0xa0 + i);
  return s;
}
inline const common::Bytes& test_context() {
  static const common::Bytes context(32, 0x5c);
  return context;
}
inline lattice::Seed test_blinding_seed() {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(7 * i + 1);
  return s;
}

inline const std::vector<std::uint64_t> kTypicalInputs{10};
inline const std::vector<std::uint64_t> kTypicalOutputs{3, 5};
inline constexpr std::uint64_t kTypicalFee = 2;

inline Expected<HiddenRangeProofBundle> prove_transfer(const std::vector<std::uint64_t>& inputs,
                                                      const std::vector<std::uint64_t>& outputs, std::uint64_t fee) {
  return build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(inputs, outputs, fee, test_asset_id(),
                                                                       test_context(), test_blinding_seed());
}

// The typical transfer's statement and proof; aborts the test process if the prover fails.
inline const HiddenRangeProofBundle& typical_transfer() {
  static const HiddenRangeProofBundle bundle = [] {
    Expected<HiddenRangeProofBundle> b = prove_transfer(kTypicalInputs, kTypicalOutputs, kTypicalFee);
    if (!b) std::abort();
    return std::move(*b);
  }();
  return bundle;
}

}  // namespace murok::proofs::native::testing
