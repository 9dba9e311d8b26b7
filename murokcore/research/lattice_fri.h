#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// The lattice FRI carrier (v19): a FRI-style folding commitment of one polynomial. Its 256 values
// are folded in halves under challenges drawn from each layer's root, down to one value; the proof
// lists every layer's root and length, the final value and a digest over them. It is offered
// through PolynomialCommitmentSchemeV19, whose only implementation is ModuleSisFriCarrierV19, and
// the arithmetisation of a transfer trace into one polynomial feeds it. A research surface: no
// exported transfer path uses it.
// Labels and digest framing are shared with stored proofs. Public data: not constant time. Pure
// functions; thread-safe.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::research {

inline constexpr std::string_view kLatticeFriCommitLabel = "Murok-LatticeFRI-v19.commit";
inline constexpr std::string_view kLatticeFriChallengeLabel = "Murok-LatticeFRI-v19.challenge";
inline constexpr std::string_view kLatticeFriProofDigestLabel = "Murok-LatticeFRI-v19.proof-digest";
inline constexpr std::size_t kLatticeFriLayers = 8;         // lengths 256, 128, ..., 2
inline constexpr std::size_t kMaxTraceListEntries = 252;    // 256 minus the two counts and two words

struct FriLayerV19 {
  proofs::Digest root{};
  std::uint32_t length = 0;
  friend bool operator==(const FriLayerV19&, const FriLayerV19&) = default;
};

struct TraceFriProofV19 {
  std::vector<FriLayerV19> layers;  // 8 layers; the first holds trace_root
  proofs::Digest trace_root{};
  std::uint64_t final_value = 0;
  proofs::Digest proof_digest{};
  friend bool operator==(const TraceFriProofV19&, const TraceFriProofV19&) = default;
};

struct TransferTraceV19 {
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  std::vector<std::uint16_t> small_values;
  std::uint64_t word_a = 0;
  std::uint64_t word_b = 0;
};

// BLAKE3 over the commit label, LP(label), LP(context) and p's raw image as stored.
proofs::Digest commit_poly_v19(common::ByteSpan label, const lattice::Poly& p, common::ByteSpan context);
// Folds p's stored coefficients (each reduced mod q when folded; the domain is not examined):
// next[i] = current[2i] + e * current[2i + 1] mod q, with e the first 8 bytes of BLAKE3(challenge
// label, LP("fold"), root, u64 layer) mod q (1 when that is 0), each layer committed under
// "fri.layer" as a polynomial padded with zeros.
TraceFriProofV19 prove_trace_fri_v19(const lattice::Poly& p, std::uint64_t open_tag, common::ByteSpan context);
// The coefficient-domain polynomial: the input count, the inputs, the output count, the outputs
// (each mod q), word_a mod q, the small values, word_b mod q, then zeros. -1 when the three lists
// hold more than 252 entries together.
Expected<lattice::Poly> arithmetize_transfer_trace_v19(const TransferTraceV19& trace);

class PolynomialCommitmentSchemeV19 {
 public:
  virtual ~PolynomialCommitmentSchemeV19() = default;
  virtual proofs::Digest commit(const lattice::Poly& p, common::ByteSpan context) const = 0;
  virtual TraceFriProofV19 open(const lattice::Poly& p, std::uint64_t open_tag, common::ByteSpan context) const = 0;
};

class ModuleSisFriCarrierV19 final : public PolynomialCommitmentSchemeV19 {
 public:
  // commit_poly_v19("module-sis-fri.trace", p, context).
  proofs::Digest commit(const lattice::Poly& p, common::ByteSpan context) const override;
  // prove_trace_fri_v19(p, open_tag, context).
  TraceFriProofV19 open(const lattice::Poly& p, std::uint64_t open_tag, common::ByteSpan context) const override;
};

}  // namespace murok::research
