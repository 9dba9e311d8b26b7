/*
 * Collects the vectors of the bit commitments and computes the coefficient lists that weigh them:
 * powers of a challenge eta, powers of two, and the signed challenge shares of one branch. Eta is
 * hashed from the bitness digest and the cbit root, so both must be final before it is drawn. The
 * statement digest for the vector commitment covers the amount's public data alone and needs
 * neither.
 */
#include "murokcore/proofs/native/cbit_vector.h"

#include <algorithm>

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/range_digest.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs::native {
namespace {

// 64 successive powers of `base` mod q, from 1.
std::vector<std::uint64_t> powers(std::uint64_t base) {
  std::vector<std::uint64_t> out(kAmountBits);
  std::uint64_t p = 1;
  // Each entry is stored before the multiplication, so entry 0 is 1 for any base. For base 2,
  // entry 27 is 134217728 and entry 28 wraps to 268435456 - q = 100663295.
  for (std::uint64_t& entry : out) {
    entry = p;
    p = lattice::mul_mod(p, lattice::barrett_reduce(base));
  }
  return out;
}

}  // namespace

std::uint64_t folded_cbit_eta_v11(const HiddenAmountStatement& statement, const Digest32& bitness_digest,
                                  const Digest32& cbit_root) {
  const Digest32 d = range_ipa_hidden::digest_bytes(
      kFoldingChallengeLabel,
      {common::ByteSpan(&statement.role, 1), lattice::le32_bytes(statement.index), statement.amount.commitment_digest,
       statement.amount.crs_digest, bitness_digest, cbit_root, statement.crs, statement.context});
  // The scalar is never zero; a zero eta would give the powers 1, 0, 0, ... and drop all
  // commitments but the first.
  return hash_to_nonzero_scalar_fq(kFoldingChallengeRejectionLabel, {d});
}

std::vector<lattice::PolyVec<5>> cbit_polyvec_values(BitCommitments bits) {
  std::vector<lattice::PolyVec<5>> values;
  cbit_polyvec_values(bits, values);
  return values;
}

void cbit_polyvec_values(BitCommitments bits, std::vector<lattice::PolyVec<5>>& out) {
  // Earlier contents of out are replaced, and its size ends equal to the number of bits.
  out.resize(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) out[i] = bits[i].commitment;
}

std::vector<std::uint64_t> cbit_algebraic_coefficients_v12(std::uint64_t eta) { return powers(eta); }

std::vector<std::uint64_t> cbit_weighted_coefficients_v12() { return powers(2); }

std::optional<std::vector<std::uint64_t>> cbit_or_coefficients_v12(const HiddenAmountStatement& statement,
                                                                   BitCommitments bits,
                                                                   const BitnessAggregatedProofV7& bitness,
                                                                   bool zero_branch) {
  // Both calls below rely on these sizes: the weights need exactly 64 bits, and the other overload
  // indexes 64 pairs without checking.
  if (bits.size() != kAmountBits || bitness.challenge_splits.size() != kAmountBits) return std::nullopt;
  return cbit_or_coefficients_v12(bitness, bitness_aggregation_weights_v7(bitness.t_seed, statement, bits), zero_branch);
}

std::vector<std::uint64_t> cbit_or_coefficients_v12(const BitnessAggregatedProofV7& bitness,
                                                    const BitnessWeights& weights, bool zero_branch) {
  std::vector<std::uint64_t> out(kAmountBits);
  for (std::uint32_t i = 0; i < kAmountBits; ++i) {
    const ChallengeSplit& pair = bitness.challenge_splits[i];
    // A weight of q - 1 acts as -1: a share of 5 becomes q - 5 = 167772156. Shares are reduced
    // first because decoding accepts values of q or more.
    out[i] = lattice::mul_mod(lattice::barrett_reduce(zero_branch ? pair.c0 : pair.c1), weights[i]);
  }
  return out;
}

Digest32 cbit_vector_statement_digest_v12(const HiddenAmountStatement& statement) {
  return range_ipa_hidden::digest_bytes(
      kCbitVectorStatementLabel, {common::ByteSpan(&statement.role, 1), lattice::le32_bytes(statement.index),
                                  statement.amount.commitment_digest, statement.amount.crs_digest, statement.crs,
                                  statement.context});
}

lattice::vector_commitment::CommitmentStatement cbit_commitment_statement(const HiddenAmountStatement& statement) {
  lattice::vector_commitment::CommitmentStatement s;
  s.statement_digest = cbit_vector_statement_digest_v12(statement);
  // This field takes the bytes of statement.crs; amount.crs_digest enters only through the
  // statement digest above.
  std::copy(statement.crs.begin(), statement.crs.end(), s.crs_digest.begin());
  s.context = statement.context;
  return s;
}

}  // namespace murok::proofs::native
