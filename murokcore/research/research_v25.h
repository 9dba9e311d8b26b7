#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Research surfaces (v25) carried beside the production transfer proof: receipt digests that bind
// an outside STARK trace to a statement (the "STARK shield"), the risk digest of a noise-washing
// plan, and the Galois automorphism X -> X^k of R_q. None is on an exported transfer path.
// Labels and digest framing are shared with stored records. Public data: not constant time. Pure
// functions; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::research {

inline constexpr std::string_view kStarkShieldTraceDigestLabel = "Murok-V25-STARK-Shield-TraceDigest-v1";
inline constexpr std::string_view kStarkShieldReceiptDigestLabel = "Murok-V25-STARK-Shield-ReceiptDigest-v1";
inline constexpr std::string_view kNoiseWashingRiskDigestLabel = "Murok-V25-NoiseWashing-RiskDigest-v1";

struct StarkShieldTraceV25 {
  proofs::Digest trace_hash{};       // BLAKE3 of the trace bytes
  proofs::Digest trace_digest{};     // label, u32 1, trace hash, parameters hash, u64 rows, each row LP
  proofs::Digest parameters_hash{};  // BLAKE3 of the parameter bytes
  std::uint64_t row_count = 0;
  friend bool operator==(const StarkShieldTraceV25&, const StarkShieldTraceV25&) = default;
};

struct StarkShieldReceiptV25 {
  proofs::Digest statement_hash{};  // BLAKE3 of the statement bytes
  proofs::Digest binding_hash{};    // BLAKE3 of the binding bytes
  proofs::Digest receipt_digest{};  // label, u32 1, statement hash, the trace's three digests, u64 rows, binding hash
  proofs::Digest trace_hash{};
  proofs::Digest trace_digest{};
  proofs::Digest parameters_hash{};
  std::uint64_t row_count = 0;
  friend bool operator==(const StarkShieldReceiptV25&, const StarkShieldReceiptV25&) = default;
};

struct NoiseWashingPlanV25 {
  std::uint32_t plan_a = 0;
  std::uint32_t plan_b = 0;
  std::uint32_t plan_c = 0;
  std::uint8_t plan_flag = 0;

  // Label, u32 1, the three u32 fields, the flag byte, LP(context).
  proofs::Digest risk_digest(common::ByteSpan context) const;
};

StarkShieldTraceV25 stark_shield_trace_digest_v25(common::ByteSpan trace, std::span<const common::ByteSpan> rows,
                                                  common::ByteSpan parameters);
StarkShieldReceiptV25 stark_shield_receipt_digest_v25(common::ByteSpan statement, const StarkShieldTraceV25& trace,
                                                      common::ByteSpan binding);
// -2 unless BLAKE3(statement) equals the receipt's statement hash and the receipt digest rebuilt
// from the receipt's own fields equals its receipt_digest; else 0.
[[nodiscard]] MurokErrorCode verify_stark_shield_receipt_shape_v25(const StarkShieldReceiptV25& receipt,
                                                                   common::ByteSpan statement);

inline StarkShieldTraceV25 stark_shield_trace_digest_v20(common::ByteSpan trace,
                                                         std::span<const common::ByteSpan> rows,
                                                         common::ByteSpan parameters) {
  return stark_shield_trace_digest_v25(trace, rows, parameters);
}
inline StarkShieldReceiptV25 stark_shield_receipt_digest_v20(common::ByteSpan statement,
                                                             const StarkShieldTraceV25& trace,
                                                             common::ByteSpan binding) {
  return stark_shield_receipt_digest_v25(statement, trace, binding);
}

// p(X) -> p(X^k) in R_q: coefficient j moves to j*k mod 512, negated when that is 256 or more
// (X^256 = -1). -4 unless p is valid in the coefficient domain, then -1 for an even k (not an
// automorphism).
Expected<lattice::Poly> galois_automorphism_poly_v25(const lattice::Poly& p, std::uint32_t k);

}  // namespace murok::research
