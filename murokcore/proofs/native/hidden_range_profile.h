#pragma once
// The soundness profile of the hidden-amount range proof: the fixed text that names the properties
// of the construction and the evidence a release requires. Its BLAKE3 digest, with the parameter,
// budget, policy and evidence digests, is hashed into every range proof, so the text is consensus
// material: proofs made under one text verify only under the same text. Never edit it; a changed
// construction is a new profile.

#include <cstddef>
#include <string_view>

namespace murok::proofs::native {

inline constexpr std::string_view kRangeSoundnessProfileText =
    "Murok RangeIPA hidden v17-unified-crypto-closure: "
    "CRS-derived MLWE amount commitments; "
    "explicit 64 bit commitments as a baseline; "
    "4x16 limb-primary relation digest; "
    "sparse MLWE zero/balance opening challenges; "
    "strict centred Linf/L2 response gates; "
    "canonical transcript DAG; "
    "lattice-homomorphic bit vector root; "
    "explicit linear openings of algebraic, weighted, OR carriers; "
    "compact hidden-vector path gated until extractor attestation; "
    "release requires estimator, interface, memory-model interpreter, fuzzing, constant-time evidence";
static_assert(kRangeSoundnessProfileText.size() == 532);

}  // namespace murok::proofs::native
