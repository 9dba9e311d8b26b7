/*
 * Computes and checks both sides of the LogUp identity mod q: the sum of 1/(beta + v) over the
 * values equals the sum of count/(beta + value) over their frequency table. The prover validates
 * the values, derives beta from them and the context, builds the table, and binds the results in
 * two digests, the second covering the first. The verifier works from the table alone and
 * recomputes the table side. Two further functions pack 16-bit values into polynomial coefficients
 * and check that shape.
 */
#include "murokcore/research/lookup16_logup.h"

#include <limits>

#include "murokcore/lattice/checked.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/modq.h"
#include "primitives/blake3.h"

namespace murok::research {

using namespace proofs;

using lattice::add_mod;
using lattice::kQ;
using lattice::mul_mod;

namespace {

// Zero is excluded because the value 0 would then give the denominator 0; the upper bound keeps
// beta + v from reaching q.
bool beta_in_range(std::uint64_t beta) { return beta >= 1 && beta <= kLookupBetaMax; }

// 1/(beta + v) for an in-range beta: beta + v stays in 1..q - 1.
std::uint64_t inverse_shift(std::uint64_t beta, std::uint16_t v) { return inverse_mod_q(beta + v); }

// Sum of the counts, saturating at the largest u64.
std::uint64_t saturating_count(std::span<const FrequencyEntry> table) {
  // Saturation matters because a wrapped total could land on a small value count and match it by
  // accident.
  std::uint64_t total = 0;
  for (const FrequencyEntry& e : table)
    if (__builtin_add_overflow(total, e.count, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

// Strict ascent also rules out duplicates. Without it {5, 1}, {5, 1} and {5, 2} would give the
// same sum and total, so one set of values would have several accepted tables. An empty table
// passes.
bool counts_positive_and_ascending(std::span<const FrequencyEntry> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].count == 0) return false;
    if (i > 0 && table[i].value <= table[i - 1].value) return false;
  }
  return true;
}

}  // namespace

// Fermat inverse for prime q: x^(q - 2) * x = 1 for non-zero x. Zero yields 0 and no error, so
// callers must rule it out first.
std::uint64_t inverse_mod_q(std::uint64_t x) { return lattice::pow_mod(x, kQ - 2); }

Expected<std::vector<std::uint16_t>> validate_lookup16_values_v25(std::span<const std::uint64_t> values) {
  // The cap keeps the u32 bucket counts and the u32 value count in the statement digest from
  // overflowing.
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  std::vector<std::uint16_t> out;
  out.reserve(values.size());
  for (std::uint64_t v : values) {
    if (v > 0xFFFF) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

// The values are hashed in list order, so {5, 7} and {7, 5} get different betas although their
// tables are equal. The length and the prefixed context come first, which keeps the boundary
// between context and values unambiguous.
std::uint64_t derive_lookup_beta_v25(std::span<const std::uint16_t> values, common::ByteSpan context) {
  lattice::DigestBuilder h(kLookupBetaLabel);
  h.u32(1).u64(values.size()).prefixed(context);
  for (std::uint16_t v : values) h.u16(v);
  primitives::Blake3Reader stream = h.reader();
  // Draws again from the same stream until a candidate is in range. The result stays
  // deterministic, and callers can rely on the range without checking it.
  for (;;) {
    std::uint8_t word[8];
    stream.read(word);
    const std::uint64_t beta = common::load_le64(word) % kQ;
    if (beta_in_range(beta)) return beta;
  }
}

// The value side of the identity, with one inversion per value, repeats included. An empty list
// sums to 0.
Expected<std::uint64_t> lookup16_fractional_sum_v25(std::span<const std::uint16_t> values, std::uint64_t beta) {
  if (!beta_in_range(beta)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  std::uint64_t sum = 0;
  for (std::uint16_t v : values) sum = add_mod(sum, inverse_shift(beta, v));
  return sum;
}

FrequencyTable build_lookup16_frequencies_v25(std::span<const std::uint16_t> values) {
  std::vector<std::uint32_t> buckets(1 << 16, 0);
  // A 16-bit value always indexes within the 65536 buckets, and a count cannot wrap for a list
  // that passed validation.
  for (std::uint16_t v : values) ++buckets[v];
  FrequencyTable table;
  // Walking the buckets in index order yields the strictly ascending table the verifier demands,
  // with no sort: {7, 5, 5} becomes {5, 2}, {7, 1}.
  for (std::size_t v = 0; v < buckets.size(); ++v)
    if (buckets[v] != 0) table.push_back({static_cast<std::uint16_t>(v), buckets[v]});
  return table;
}

Expected<std::uint64_t> lookup16_frequency_fractional_sum_v25(std::span<const FrequencyEntry> table,
                                                              std::uint64_t beta) {
  if (!beta_in_range(beta)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  std::uint64_t sum = 0;
  for (const FrequencyEntry& e : table) {
    // A zero count would add nothing to the sum, so it has to be refused explicitly or it would go
    // unnoticed.
    if (e.count == 0) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
    // One inversion covers all repeats: two 5s contribute 2/(beta + 5), the same as two separate
    // terms on the value side.
    sum = add_mod(sum, mul_mod(e.count % kQ, inverse_shift(beta, e.value)));
  }
  return sum;
}

Digest lookup16_frequency_digest_v25(std::span<const FrequencyEntry> table, common::ByteSpan context) {
  DigestBuilder d(kLookupFrequencyDigestLabel);
  d.u32(1).u64(table.size()).prefixed(context);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // This function has no error path, so an entry that does not ascend is marked in the hash
    // instead of being refused.
    if (i > 0 && table[i].value <= table[i - 1].value) d.raw(kLookupNoncanonicalOrder);
    d.u16(table[i].value).u32(table[i].count);
  }
  return d.finalize();
}

// The table enters only through its frequency digest, so that digest must be computed first.
Digest lookup16_statement_digest_v25(std::uint32_t value_count, std::uint64_t beta, std::uint64_t lhs,
                                     std::uint64_t rhs, const Digest& frequency_digest, common::ByteSpan context) {
  return DigestBuilder(kLookupStatementDigestLabel)
      .u32(1)
      .u32(value_count)
      .u64(beta)
      .u64(lhs)
      .u64(rhs)
      .raw(frequency_digest)
      .prefixed(context)
      .finalize();
}

Expected<Lookup16LogupScaffoldV25> prove_lookup16_logup_scaffold_v25(std::span<const std::uint64_t> values,
                                                                    common::ByteSpan context) {
  const Expected<std::vector<std::uint16_t>> valid = validate_lookup16_values_v25(values);
  if (!valid) return std::unexpected(valid.error());
  Lookup16LogupScaffoldV25 proof;
  proof.beta = derive_lookup_beta_v25(*valid, context);
  // The table must come from the same validated list as lhs, or the two sums need not agree.
  const FrequencyTable table = build_lookup16_frequencies_v25(*valid);
  proof.lhs = *lookup16_fractional_sum_v25(*valid, proof.beta);  // beta is in range by derivation
  const Expected<std::uint64_t> rhs = lookup16_frequency_fractional_sum_v25(table, proof.beta);
  if (!rhs) return std::unexpected(rhs.error());
  proof.rhs = *rhs;
  proof.value_count = valid->size();
  proof.frequency_digest = lookup16_frequency_digest_v25(table, context);
  // The narrowing loses nothing, since validation capped the list at the largest u32.
  proof.statement_digest = lookup16_statement_digest_v25(static_cast<std::uint32_t>(proof.value_count), proof.beta,
                                                         proof.lhs, proof.rhs, proof.frequency_digest, context);
  return proof;
}

MurokErrorCode verify_lookup16_logup_scaffold_v25(const Lookup16LogupScaffoldV25& proof,
                                                  std::span<const FrequencyEntry> table, common::ByteSpan context) {
  if (!beta_in_range(proof.beta)) return MUROK_MP_ERR_DOMAIN;
  // Runs before any sum, so a malformed table is reported as an invalid proof and not with the
  // sum's own code for a zero count.
  if (!counts_positive_and_ascending(table)) return MUROK_MP_ERR_INVALID_PROOF;
  if (saturating_count(table) != proof.value_count) return MUROK_MP_ERR_INVALID_PROOF;
  const Expected<std::uint64_t> rhs = lookup16_frequency_fractional_sum_v25(table, proof.beta);
  if (!rhs) return rhs.error();
  if (*rhs != proof.rhs || proof.rhs != proof.lhs) return MUROK_MP_ERR_INVALID_PROOF;
  if (lookup16_frequency_digest_v25(table, context) != proof.frequency_digest) return MUROK_MP_ERR_INVALID_PROOF;
  // The recomputed sum stands in for both sides, as the check above has shown lhs and rhs equal to
  // it.
  const Digest statement = lookup16_statement_digest_v25(static_cast<std::uint32_t>(proof.value_count), proof.beta,
                                                         *rhs, *rhs, proof.frequency_digest, context);
  return statement == proof.statement_digest ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

MurokErrorCode verify_lookup16_poly_shape_v25(const lattice::Poly& p, std::size_t count) {
  if (lattice::poly_coeff_domain_check(p) != MUROK_OK) return MUROK_MP_ERR_DOMAIN;
  // Must precede the loop, which uses count as its bound on the coefficient index. Coefficients
  // from count onward get only the domain check.
  if (count > kMaxLookupPolyValues) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  for (std::size_t i = 0; i < count; ++i)
    if (p.coeffs[i] > 0xFFFF) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

Expected<lattice::Poly> pack_lookup16_values_to_poly_v25(std::span<const std::uint64_t> values) {
  const Expected<std::vector<std::uint16_t>> valid = validate_lookup16_values_v25(values);
  if (!valid) return std::unexpected(valid.error());
  // Keeps the writes below inside the coefficient array. Value i goes to coefficient i, so order
  // and repeats survive, unlike in the frequency table.
  if (valid->size() > kMaxLookupPolyValues) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  lattice::Poly p;
  for (std::size_t i = 0; i < valid->size(); ++i) p.coeffs[i] = (*valid)[i];
  return p;
}

}  // namespace murok::research
