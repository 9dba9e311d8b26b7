/*
 * Builds labelled digests over hashed inputs and applies the map X -> X^k to polynomials. A trace
 * is digested first, its result is then sealed into a receipt together with a statement and a
 * binding, and the shape check later recomputes that seal from the receipt's own fields. The
 * noise-washing digest and the polynomial map stand apart from this chain.
 */
#include "murokcore/research/research_v25.h"

#include "primitives/blake3.h"

namespace murok::research {

using namespace proofs;

namespace {

// Sealing and checking both go through this function, so they cannot disagree on field order.
Digest receipt_digest(const Digest& statement_hash, const Digest& trace_hash, const Digest& trace_digest,
                      const Digest& parameters_hash, std::uint64_t row_count, const Digest& binding_hash) {
  return DigestBuilder(kStarkShieldReceiptDigestLabel)
      .u32(1)
      .raw(statement_hash)
      .raw(trace_hash)
      .raw(trace_digest)
      .raw(parameters_hash)
      .u64(row_count)
      .raw(binding_hash)
      .finalize();
}

}  // namespace

Digest NoiseWashingPlanV25::risk_digest(common::ByteSpan context) const {
  return DigestBuilder(kNoiseWashingRiskDigestLabel)
      .u32(1)
      .u32(plan_a)
      .u32(plan_b)
      .u32(plan_c)
      .u8(plan_flag)
      .prefixed(context)
      .finalize();
}

StarkShieldTraceV25 stark_shield_trace_digest_v25(common::ByteSpan trace, std::span<const common::ByteSpan> rows,
                                                  common::ByteSpan parameters) {
  StarkShieldTraceV25 out;
  out.trace_hash = primitives::blake3(trace);
  out.parameters_hash = primitives::blake3(parameters);
  out.row_count = rows.size();
  DigestBuilder d(kStarkShieldTraceDigestLabel);
  d.u32(1).raw(out.trace_hash).raw(out.parameters_hash).u64(out.row_count);
  // Rows are hashed in the order given, after their count, so exchanging two different rows
  // changes the digest.
  for (common::ByteSpan row : rows) d.prefixed(row);
  out.trace_digest = d.finalize();
  return out;
}

StarkShieldReceiptV25 stark_shield_receipt_digest_v25(common::ByteSpan statement, const StarkShieldTraceV25& trace,
                                                      common::ByteSpan binding) {
  StarkShieldReceiptV25 out;
  out.statement_hash = primitives::blake3(statement);
  out.binding_hash = primitives::blake3(binding);
  // The trace's digests are copied as given; nothing here recomputes them from trace bytes.
  out.trace_hash = trace.trace_hash;
  out.trace_digest = trace.trace_digest;
  out.parameters_hash = trace.parameters_hash;
  out.row_count = trace.row_count;
  out.receipt_digest = receipt_digest(out.statement_hash, out.trace_hash, out.trace_digest, out.parameters_hash,
                                      out.row_count, out.binding_hash);
  return out;
}

MurokErrorCode verify_stark_shield_receipt_shape_v25(const StarkShieldReceiptV25& r, common::ByteSpan statement) {
  // Ties the receipt to the caller's statement. The trace, parameters and binding are not passed
  // in, so their hashes are checked only for agreement with the sealed digest.
  if (primitives::blake3(statement) != r.statement_hash) return MUROK_MP_ERR_INVALID_PROOF;
  const Digest rebuilt =
      receipt_digest(r.statement_hash, r.trace_hash, r.trace_digest, r.parameters_hash, r.row_count, r.binding_hash);
  return rebuilt == r.receipt_digest ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<lattice::Poly> galois_automorphism_poly_v25(const lattice::Poly& p, std::uint32_t k) {
  if (!lattice::is_valid_coeff_operand(p)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  // An odd k sends the 256 coefficients to different slots. With k = 2, coefficients 0 and 128
  // would both land in slot 0.
  if (k % 2 == 0) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  lattice::Poly out;
  // The 64-bit index makes j * k a 64-bit product, which no 32-bit k can overflow.
  for (std::uint64_t j = 0; j < lattice::kN; ++j) {
    const std::uint64_t t = j * k % (2 * lattice::kN);
    // For k = 3, coefficient 100 has exponent 300, so it is subtracted in slot 44, while
    // coefficient 10 is added in slot 30. Slots are read before they are written, so the result
    // relies on a new Poly starting at zero.
    if (t < lattice::kN) {
      out.coeffs[t] = lattice::add_mod(out.coeffs[t], p.coeffs[j]);
    } else {
      out.coeffs[t - lattice::kN] = lattice::sub_mod(out.coeffs[t - lattice::kN], p.coeffs[j]);
    }
  }
  return out;
}

}  // namespace murok::research
