/*
 * Proves and verifies a lookup argument over 16-bit values whose fraction sum is taken from a
 * frequency table. Each table count, and each chunk of per-entry fractions, is committed twice
 * under one CRS: once with randomness from the secret seed and once with randomness anyone can
 * derive. The verifier rebuilds the public commitment from the plain value and checks a zero
 * opening of the difference, which ties the hidden commitment to the same value. Prover and
 * verifier share the helpers for scoping, seeding and digests, so a change to one of these alters
 * both sides and stored surfaces too.
 */
#include "murokcore/research/logup_hidden_mlwe_v20.h"

#include <algorithm>

#include "common/secret.h"
#include "murokcore/lattice/checked.h"
#include "murokcore/lattice/hash_builder.h"

namespace murok::research {

using namespace proofs;

using lattice::AmountCrs;
using lattice::CommittedAmount;
using lattice::kQ;
using lattice::MlweAmountCommitmentV5;
using lattice::MlweZeroOpeningV5;
using lattice::Poly;
using lattice::Seed;
using lattice::SeedView;

namespace {

// How one kind of committed value (a frequency count, a helper chunk) is scoped, seeded and
// labelled.
struct CommitmentScope {
  // Written into both commitments of a pair and checked again by the verifier, together with the
  // index.
  std::uint8_t role;
  std::string_view scope_name;            // the scoped CRS context
  std::string_view opening_context_name;  // the record's opening digest
  std::string_view hidden_seed_name;
  std::string_view public_seed_name;
  // Fills the 32-byte base that public_seed hashes in place of a secret.
  std::uint8_t public_seed_fill;
  std::string_view hidden_witness_label;
  std::string_view public_witness_label;
};

// The two scopes differ in role and in each name, so frequency 0 and helper chunk 0 get different
// CRS contexts, seeds and witness streams although both have index 0.
constexpr CommitmentScope kFrequencyScope{kFrequencyCommitmentRole, "frequency-opening", "frequency-opening-context",
                                          "frequency-hidden", "frequency-public-basis", 0x00,
                                          "frequency-hidden-witness", "frequency-public-witness"};
constexpr CommitmentScope kHelperScope{kHelperCommitmentRole, "helper-polynomial-opening", "helper-opening-context",
                                       "helper-hidden", "helper-public-basis", 0x01, "helper-hidden-witness",
                                       "helper-public-witness"};

common::Bytes le32(std::uint32_t v) { return common::ByteWriter().u32le(v).take(); }

// Built from constants and the index alone. This is what lets verify_pair repeat the public-basis
// commitment without anything from the prover.
Digest public_seed(const CommitmentScope& scope, std::uint32_t index) {
  Seed base;
  base.fill(scope.public_seed_fill);
  return digest_v20(scope.public_seed_name, {base, le32(index)});
}

// Depends on the scope and the scoped context only, so the verifier can compare it before it
// derives a CRS.
Digest opening_context_digest(const CommitmentScope& scope, common::ByteSpan scoped) {
  return digest_v20(scope.opening_context_name, {scoped});
}

// The hidden and public-basis commitments of f with the zero opening of their difference.
struct CommittedPair {
  Digest opening_digest{};
  MlweAmountCommitmentV5 hidden;
  MlweAmountCommitmentV5 public_basis;
  MlweZeroOpeningV5 zero_opening;
};

// Both commitments hold the same f in witness column 0 under the same CRS, so f cancels in the
// difference. What remains is a commitment to zero whose other witness and error coefficients are
// differences of values from -2 to 2, hence between -4 and 4 mod q. If f or the CRS differed
// between the two calls, the zero opening would no longer fit.
Expected<CommittedPair> commit_pair(const CommitmentScope& scope, std::uint32_t index, const Poly& f,
                                    SeedView crs_seed, common::ByteSpan context, SeedView secret_seed) {
  const common::Bytes scoped = scoped_context(context, scope.scope_name, index);
  const AmountCrs crs = AmountCrs::derive(crs_seed, scoped);
  Digest hidden_seed = digest_v20(scope.hidden_seed_name, {secret_seed, le32(index)});
  Expected<CommittedAmount> hidden = commit_poly_with_seed_v20(crs, scope.role, index, f, hidden_seed,
                                                               scope.hidden_witness_label);
  // Wiped before the result is tested, so the failure return leaves no copy in this variable
  // either.
  common::secure_zero(hidden_seed.data(), hidden_seed.size());
  if (!hidden) return std::unexpected(hidden.error());
  Expected<CommittedAmount> public_basis =
      commit_poly_with_seed_v20(crs, scope.role, index, f, public_seed(scope, index), scope.public_witness_label);
  if (!public_basis) return std::unexpected(public_basis.error());

  // Commitment, witness and error must be subtracted in the same direction, hidden minus public;
  // the verifier forms the same difference.
  lattice::PolyVec<lattice::kAmountRows> difference = hidden->commitment.commitment;
  lattice::polyvec_sub_assign_ct_canonical(difference, public_basis->commitment.commitment);
  lattice::MlweAmountWitnessV5 opening;  // wipes itself on every exit
  opening.witness = hidden->opening.witness;
  lattice::polyvec_sub_assign_ct_canonical(opening.witness, public_basis->opening.witness);
  opening.error = hidden->opening.error;
  lattice::polyvec_sub_assign_ct_canonical(opening.error, public_basis->opening.error);
  const Expected<MlweZeroOpeningV5> zero =
      lattice::mlwe_build_zero_opening_v5(crs, difference, opening.witness, opening.error);
  if (!zero) return std::unexpected(zero.error());
  // Only the commitments and the zero opening are returned; the openings of the two commitments
  // stay inside this function.
  return CommittedPair{opening_context_digest(scope, scoped), hidden->commitment, public_basis->commitment, *zero};
}

// The zero-opening check of hidden - public under an already derived CRS.
MurokErrorCode verify_pair_opening(const AmountCrs& crs, const MlweAmountCommitmentV5& hidden,
                                   const MlweAmountCommitmentV5& public_basis, const MlweZeroOpeningV5& opening) {
  // Both commitments are validated against this CRS's seed and context before they are subtracted.
  // Any failure is reported as INVALID_PROOF, whatever code the validation gave.
  if (lattice::mlwe_amount_commitment_validate_v5(hidden, crs.seed(), crs.context()) != MUROK_OK ||
      lattice::mlwe_amount_commitment_validate_v5(public_basis, crs.seed(), crs.context()) != MUROK_OK)
    return MUROK_MP_ERR_INVALID_PROOF;
  lattice::PolyVec<lattice::kAmountRows> difference = hidden.commitment;
  lattice::polyvec_sub_assign(difference, public_basis.commitment);
  return lattice::mlwe_verify_zero_opening_v5(crs, difference, opening, kSurfaceOpeningBound, kSurfaceOpeningBound);
}

// The checks shared by frequency openings and helper chunks, in order: the opening digest, the
// public-basis commitment rebuilt from f, then the zero opening of hidden - public.
MurokErrorCode verify_pair(const CommitmentScope& scope, std::uint32_t index, const Poly& f,
                           const Digest& opening_digest, const MlweAmountCommitmentV5& hidden,
                           const MlweAmountCommitmentV5& public_basis, const MlweZeroOpeningV5& opening,
                           SeedView crs_seed, common::ByteSpan context) {
  // The comparison of digests comes first because it is cheap, while deriving the CRS and
  // rebuilding a commitment are not. The two later steps depend on each other: the rebuilt
  // commitment shows that public_basis holds f, and the zero opening then carries this over to the
  // hidden one.
  const common::Bytes scoped = scoped_context(context, scope.scope_name, index);
  if (opening_context_digest(scope, scoped) != opening_digest) return MUROK_MP_ERR_INVALID_PROOF;
  const AmountCrs crs = AmountCrs::derive(crs_seed, scoped);
  const Expected<CommittedAmount> rebuilt =
      commit_poly_with_seed_v20(crs, scope.role, index, f, public_seed(scope, index), scope.public_witness_label);
  if (!rebuilt) return rebuilt.error();
  // Compares the complete commitment, so role, index and both digests must match as well as the
  // polynomials.
  if (rebuilt->commitment != public_basis) return MUROK_MP_ERR_INVALID_PROOF;
  return verify_pair_opening(crs, hidden, public_basis, opening);
}

// A count sits in coefficient 0 and the other coefficients stay zero.
Poly constant_poly(std::uint64_t value) {
  Poly p;
  p.coeffs[0] = value % kQ;
  return p;
}

// The helper polynomial of a chunk's entries and the sum of its values, or a helper value's code.
Expected<std::pair<Poly, std::uint64_t>> helper_polynomial(std::span<const FrequencyEntry> entries,
                                                           std::uint64_t beta) {
  // Entry j goes to coefficient j and the rest stay zero. The caller must pass no more entries
  // than a polynomial has coefficients; verify_helper_chunk checks the size before it calls.
  Poly s;
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const Expected<std::uint64_t> h = helper_value_for_entry(beta, entries[j].count, entries[j].value);
    if (!h) return std::unexpected(h.error());
    s.coeffs[j] = *h;
    sum = lattice::add_mod(sum, *h);
  }
  return std::pair{s, sum};
}

// Accepts one form per multiset: values strictly increasing, no zero counts, counts adding up to
// value_count. The table (3, 2), (7, 1) passes for 3 values, while (7, 1), (3, 2) or a repeated 3
// fails.
bool table_is_canonical(std::span<const FrequencyEntry> table, std::uint64_t value_count) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].count == 0 || (i > 0 && table[i].value <= table[i - 1].value)) return false;
    // An overflowing total is pinned to the maximum and cannot wrap round to a matching value.
    // Later counts are non-zero, so they overflow again and keep it there.
    if (__builtin_add_overflow(total, table[i].count, &total)) total = ~0ULL;
  }
  return total == value_count;
}

// The last chunk may be shorter than the others. k must stay below the chunk count: a start past
// the end would make the subtraction wrap.
std::span<const FrequencyEntry> chunk_entries(std::span<const FrequencyEntry> table, std::size_t k) {
  const std::size_t start = k * kHelperChunkEntries;
  return table.subspan(start, std::min(kHelperChunkEntries, table.size() - start));
}

}  // namespace

// Each part carries its own length, so the parts "ab", "c" and "a", "bc" hash differently. The
// order of the parts is significant.
Digest digest_v20(std::string_view name, std::initializer_list<common::ByteSpan> parts) {
  DigestBuilder d(kSurfaceV20Label);
  d.u32(kSurfaceV20Version).prefixed(name);
  for (common::ByteSpan part : parts) d.prefixed(part);
  return d.finalize();
}

// The result holds the name, the scope number, a digest over both and the context, and then the
// context itself. Lengths precede the two variable fields, so different inputs cannot run together
// into the same bytes.
common::Bytes scoped_context(common::ByteSpan context, std::string_view name, std::uint32_t scope) {
  const Digest bound = digest_v20(name, {context, le32(scope)});
  common::ByteWriter w;
  w.text(kSurfaceV20ScopePrefix).u64le(name.size()).text(name).u32le(scope).bytes(bound);
  w.u64le(context.size()).bytes(context);
  return w.take();
}

// Coefficients lie in -2 to 2, stored mod q. Label and index are part of the stream's input, so
// each polynomial drawn from one seed has its own stream.
Poly sample_small_poly(SeedView seed, std::string_view label, std::uint32_t index) {
  primitives::Blake3Reader stream =
      lattice::DigestBuilder(kSurfaceV20SmallPolyLabel).raw(seed).prefixed(label).u32(index).reader();
  Poly p;
  for (std::uint64_t& c : p.coeffs) {
    std::uint8_t word[8];
    stream.read(word);
    // The remainder 0 to 4 is shifted down by 2: 0 becomes q - 2, 2 becomes 0 and 4 becomes 2.
    // Adding kQ first keeps the unsigned value from going below zero.
    c = (common::load_le64(word) % 5 + kQ - 2) % kQ;
    // The seed may be the hidden one, so the raw draw is not left on the stack.
    common::secure_zero(word, sizeof(word));
  }
  return p;
}

// f takes witness column 0 and the seed fills the remaining columns and the error rows. The result
// is fully determined by the arguments, which the verifier relies on to rebuild a public
// commitment. The returned opening contains the witness, so with a secret seed it must be handled
// as secret.
Expected<CommittedAmount> commit_poly_with_seed_v20(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                    const Poly& f, SeedView seed, std::string_view witness_label) {
  if (lattice::poly_coeff_domain_check(f) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  CommittedAmount out;
  out.opening.witness[0] = f;
  for (std::uint32_t i = 1; i < lattice::kAmountColumns; ++i)
    out.opening.witness[i] = sample_small_poly(seed, witness_label, i);
  // Row and column indices overlap, so the separate label "error" keeps error row 1 from repeating
  // witness column 1.
  for (std::uint32_t i = 0; i < lattice::kAmountRows; ++i) out.opening.error[i] = sample_small_poly(seed, "error", i);
  MlweAmountCommitmentV5& c = out.commitment;
  c.commitment = crs.mul_add(out.opening.witness, out.opening.error);
  c.crs_digest = crs.digest();
  c.index = index;
  c.role = role;
  // Comes last because it hashes the commitment and CRS digest assigned above.
  c.commitment_digest =
      lattice::mlwe_amount_commitment_digest_v5(role, index, c.commitment, c.crs_digest, crs.seed(), crs.context());
  return out;
}

Expected<CommittedAmount> commit_poly_with_seed_v20(std::uint8_t role, std::uint32_t index, const Poly& f,
                                                    SeedView crs_seed, common::ByteSpan crs_context, SeedView seed,
                                                    std::string_view witness_label) {
  // Tested here too, so that a bad polynomial is refused before the CRS is derived.
  if (lattice::poly_coeff_domain_check(f) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return commit_poly_with_seed_v20(AmountCrs::derive(crs_seed, crs_context), role, index, f, seed, witness_label);
}

// Computes count / (beta + value) mod q. With beta 5, value 3 and count 2 this is 2/8, the inverse
// of 4. Beta of at least 1 keeps the sum above zero, and a count of 0 is refused because canonical
// tables have no such entry.
Expected<std::uint64_t> helper_value_for_entry(std::uint64_t beta, std::uint32_t count, std::uint16_t value) {
  if (beta < 1 || beta > kLookupBetaMax || count == 0) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return lattice::mul_mod(count % kQ, inverse_mod_q(beta + value));
}

// Covers the whole polynomial, including the zeros after the chunk's entries.
Digest helper_chunk_digest(std::uint32_t chunk_index, std::uint32_t start, std::uint32_t entry_count,
                           const Poly& helper_poly, std::uint64_t sum, common::ByteSpan context) {
  return digest_v20("helper-polynomial-chunk-digest", {le32(chunk_index), le32(start), le32(entry_count),
                                                      lattice::to_bytes(helper_poly),
                                                      common::ByteWriter().u64le(sum).take(), context});
}

// Takes commitments and zero openings in through their digests, and the helper polynomials through
// the chunk digests. Each list is preceded by its length, so entries cannot move from one list to
// the next. The surface_digest field itself is not hashed, which lets the verifier recompute the
// digest on the finished record.
Digest surface_digest(const LogupHiddenMlweSurfaceV20& s, common::ByteSpan context) {
  DigestBuilder d(kSurfaceV20DigestLabel);
  d.u32(s.version).u32(s.value_count).u64(s.beta).u64(s.lhs).u64(s.rhs).raw(s.frequency_digest).raw(s.statement_digest);
  d.u64(s.frequencies.size());
  for (const FrequencyEntry& e : s.frequencies) d.u16(e.value).u32(e.count);
  d.u64(s.frequency_openings.size());
  for (const FrequencyOpeningV20& o : s.frequency_openings) {
    d.u16(o.value).u64(o.count).raw(o.hidden.commitment_digest).raw(o.public_basis.commitment_digest);
    d.raw(o.zero_opening.opening_digest).raw(o.opening_digest);
  }
  d.u64(s.helper_chunks.size());
  for (const HelperChunkV20& c : s.helper_chunks) {
    d.u32(c.chunk_index).u32(c.start).u32(c.entry_count).u64(c.sum).raw(c.chunk_digest);
    d.raw(c.hidden.commitment_digest).raw(c.public_basis.commitment_digest).raw(c.zero_opening.opening_digest);
    d.raw(c.opening_digest);
  }
  return d.prefixed(context).finalize();
}

// Later steps use earlier results: beta comes from the values, the sums need beta, the statement
// digest needs the sums and the frequency digest, and the commitments follow the table's order.
// Empty input is refused, since the verifier rejects a value_count of 0.
Expected<LogupHiddenMlweSurfaceV20> prove_logup_hidden_mlwe_surface_v20(std::span<const std::uint64_t> values,
                                                                        SeedView crs_seed, common::ByteSpan context,
                                                                        SeedView secret_seed) {
  const Expected<std::vector<std::uint16_t>> valid = validate_lookup16_values_v25(values);
  if (!valid) return std::unexpected(valid.error());
  if (valid->empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);

  LogupHiddenMlweSurfaceV20 s;
  s.beta = derive_lookup_beta_v25(*valid, context);
  s.frequencies = build_lookup16_frequencies_v25(*valid);
  s.lhs = *lookup16_fractional_sum_v25(*valid, s.beta);  // beta is in range by derivation
  // Computes the sum a second time, grouped by value: for 3, 3, 7 the left side adds 1/(beta + 3)
  // twice and the right side adds 2/(beta + 3) once. A mismatch means that the table does not
  // describe the values.
  const Expected<std::uint64_t> rhs = lookup16_frequency_fractional_sum_v25(s.frequencies, s.beta);
  if (!rhs) return std::unexpected(rhs.error());
  if (*rhs != s.lhs) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  s.rhs = s.lhs;
  s.value_count = static_cast<std::uint32_t>(valid->size());
  s.frequency_digest = lookup16_frequency_digest_v25(s.frequencies, context);
  s.statement_digest =
      lookup16_statement_digest_v25(s.value_count, s.beta, s.lhs, s.lhs, s.frequency_digest, context);

  // The commitment index is the row's position in the table, not the looked-up value; the verifier
  // counts the same way.
  for (std::uint32_t i = 0; i < s.frequencies.size(); ++i) {
    const FrequencyEntry& e = s.frequencies[i];
    Expected<CommittedPair> pair = commit_pair(kFrequencyScope, i, constant_poly(e.count), crs_seed, context,
                                               secret_seed);
    if (!pair) return std::unexpected(pair.error());
    s.frequency_openings.push_back(
        {pair->opening_digest, pair->hidden, pair->public_basis, e.count, pair->zero_opening, e.value});
  }

  // Rounds up, so one entry more than a full chunk gives a second chunk with a single entry.
  const std::size_t chunk_count = (s.frequencies.size() + kHelperChunkEntries - 1) / kHelperChunkEntries;
  for (std::uint32_t k = 0; k < chunk_count; ++k) {
    const std::span<const FrequencyEntry> entries = chunk_entries(s.frequencies, k);
    const auto helper = helper_polynomial(entries, s.beta);
    if (!helper) return std::unexpected(helper.error());
    const auto& [poly, sum] = *helper;
    Expected<CommittedPair> pair = commit_pair(kHelperScope, k, poly, crs_seed, context, secret_seed);
    if (!pair) return std::unexpected(pair.error());
    const std::uint32_t start = k * kHelperChunkEntries, n = static_cast<std::uint32_t>(entries.size());
    // The initialisers follow the declared order of the members. Chunk index, start and entry
    // count have compatible types, so a swap would compile unnoticed.
    s.helper_chunks.push_back({helper_chunk_digest(k, start, n, poly, sum, context), pair->opening_digest,
                               pair->hidden, pair->public_basis, poly, sum, pair->zero_opening, k, start, n});
  }
  // Must stay the last assignment, because it covers the fields filled in above.
  s.surface_digest = surface_digest(s, context);
  return s;
}

// The opening must repeat its table row exactly, and then pass the pair check with the count as a
// constant polynomial.
MurokErrorCode verify_frequency_opening(std::uint32_t index, std::uint64_t count, std::uint16_t value,
                                        const FrequencyOpeningV20& o, SeedView crs_seed, common::ByteSpan context) {
  if (o.value != value || o.count != count) return MUROK_MP_ERR_INVALID_PROOF;
  // Pins both commitments to this role and row, so a commitment made for another row or for a
  // helper chunk is not accepted here.
  for (const MlweAmountCommitmentV5* c : {&o.hidden, &o.public_basis})
    if (c->role != kFrequencyCommitmentRole || c->index != index) return MUROK_MP_ERR_INVALID_PROOF;
  return verify_pair(kFrequencyScope, index, constant_poly(count), o.opening_digest, o.hidden, o.public_basis,
                     o.zero_opening, crs_seed, context);
}

// The helper polynomial is computed anew from the table entries and beta, then compared with the
// one in the chunk. The size test has to come first, because helper_polynomial writes one
// coefficient per entry.
MurokErrorCode verify_helper_chunk(const HelperChunkV20& c, std::span<const FrequencyEntry> entries,
                                   std::uint64_t beta, SeedView crs_seed, common::ByteSpan context) {
  if (entries.size() != c.entry_count || entries.empty() || entries.size() > kHelperChunkEntries)
    return MUROK_MP_ERR_INVALID_PROOF;
  if (!lattice::is_valid_coeff_operand(c.helper_poly)) return MUROK_MP_ERR_INVALID_PROOF;
  for (const MlweAmountCommitmentV5* commitment : {&c.hidden, &c.public_basis})
    if (commitment->role != kHelperCommitmentRole || commitment->index != c.chunk_index)
      return MUROK_MP_ERR_INVALID_PROOF;
  const auto helper = helper_polynomial(entries, beta);
  // A beta out of range or a zero count comes back with the helper's own code, INVALID_ARG, and
  // not as INVALID_PROOF.
  if (!helper) return helper.error();
  // The whole polynomial is compared, so nothing can hide beyond the chunk's entries.
  if (helper->first != c.helper_poly || helper->second != c.sum) return MUROK_MP_ERR_INVALID_PROOF;
  if (helper_chunk_digest(c.chunk_index, c.start, c.entry_count, c.helper_poly, c.sum, context) != c.chunk_digest)
    return MUROK_MP_ERR_INVALID_PROOF;
  return verify_pair(kHelperScope, c.chunk_index, c.helper_poly, c.opening_digest, c.hidden, c.public_basis,
                     c.zero_opening, crs_seed, context);
}

// Expects a context that has already been through scoped_context, and checks the zero opening
// alone. Rebuilding the public basis from its polynomial is verify_pair's part.
MurokErrorCode verify_zero_opening_against_public_basis(const MlweAmountCommitmentV5& hidden,
                                                        const MlweAmountCommitmentV5& public_basis,
                                                        const MlweZeroOpeningV5& opening, SeedView crs_seed,
                                                        common::ByteSpan scoped_context) {
  return verify_pair_opening(AmountCrs::derive(crs_seed, scoped_context), hidden, public_basis, opening);
}

MurokErrorCode verify_logup_hidden_mlwe_surface_v20(const LogupHiddenMlweSurfaceV20& s, SeedView crs_seed,
                                                    common::ByteSpan context) {
  // Equal list sizes are needed before the loop below, which uses a table index to read
  // frequency_openings.
  if (s.version != kSurfaceV20Version || s.value_count == 0 || s.beta < 1 || s.beta > kLookupBetaMax ||
      s.frequencies.size() != s.frequency_openings.size())
    return MUROK_MP_ERR_INVALID_PROOF;
  // Runs before the sums and commitments, so the later steps can rely on non-zero counts and
  // ordered, distinct values.
  if (!table_is_canonical(s.frequencies, s.value_count)) return MUROK_MP_ERR_INVALID_PROOF;
  if (lookup16_frequency_digest_v25(s.frequencies, context) != s.frequency_digest) return MUROK_MP_ERR_INVALID_PROOF;
  const Expected<std::uint64_t> rhs = lookup16_frequency_fractional_sum_v25(s.frequencies, s.beta);
  if (!rhs) return rhs.error();
  // The verifier has no value list, so both claimed sums are held against the one it computes from
  // the table.
  if (*rhs != s.rhs || *rhs != s.lhs) return MUROK_MP_ERR_INVALID_PROOF;
  if (lookup16_statement_digest_v25(s.value_count, s.beta, *rhs, *rhs, s.frequency_digest, context) !=
      s.statement_digest)
    return MUROK_MP_ERR_INVALID_PROOF;

  for (std::uint32_t i = 0; i < s.frequencies.size(); ++i) {
    const FrequencyEntry& e = s.frequencies[i];
    const MurokErrorCode rc =
        verify_frequency_opening(i, e.count, e.value, s.frequency_openings[i], crs_seed, context);
    if (rc != MUROK_OK) return rc;
  }

  const std::size_t chunk_count = (s.frequencies.size() + kHelperChunkEntries - 1) / kHelperChunkEntries;
  // The exact count is required before the loop indexes helper_chunks; it also rules out surplus
  // chunks.
  if (s.helper_chunks.size() != chunk_count) return MUROK_MP_ERR_INVALID_PROOF;
  std::uint64_t chunk_sum = 0;
  for (std::uint32_t k = 0; k < chunk_count; ++k) {
    const HelperChunkV20& c = s.helper_chunks[k];
    // Index and start are fixed by the position in the list, so chunks cannot be swapped, repeated
    // or left out.
    if (c.chunk_index != k || c.start != k * kHelperChunkEntries) return MUROK_MP_ERR_INVALID_PROOF;
    const MurokErrorCode rc = verify_helper_chunk(c, chunk_entries(s.frequencies, k), s.beta, crs_seed, context);
    if (rc != MUROK_OK) return rc;
    chunk_sum = lattice::add_mod(chunk_sum, c.sum);  // verified equal to a reduced sum above
  }
  // Joins the chunks to the statement: their sums must add up, mod q, to the fraction sum of the
  // whole table.
  if (chunk_sum != *rhs) return MUROK_MP_ERR_INVALID_PROOF;
  return surface_digest(s, context) == s.surface_digest ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::research
