/*
 * Commits to a list of polynomial vectors and opens linear combinations of it.
 * commit_polyvec_vector_v12 derives one coefficient per entry from the statement, evaluates the
 * combination and chains digests of coefficients, entries and value into the root.
 * open_polyvec_linear_v12 evaluates a form given by the caller and binds the result to the root
 * digest. Verification takes the full entries, recomputes the root or opening and compares. The
 * fold and inverse helpers stand apart from this path.
 */
#include "murokcore/lattice/vector_commitment.h"

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/transcript.h"

namespace murok::lattice::vector_commitment {
namespace {

// BLAKE3(kVectorDigestLabel || u64 n || for each entry: u32 i || raw image). REQUIRES: canonical
// entries (checked by the caller).
Digest32 vector_digest(Entries entries) {
  DigestBuilder h;
  h.raw(common::as_bytes(kVectorDigestLabel));
  // The count comes first and every entry carries its position, so entries that trade places
  // change the digest.
  h.u64(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    h.u32(static_cast<std::uint32_t>(i));
    h.raw_image(entries[i]);
  }
  return h.finalize();
}

}  // namespace

Digest32 digest_bytes(std::string_view label, std::span<const common::ByteSpan> parts) {
  return prefixed_labelled_digest(kDigestPrefix, label, parts);
}

Digest32 vector_coefficients_digest_v12(Coefficients coefficients) {
  DigestBuilder h;
  h.raw(common::as_bytes(kCoefficientsDigestLabel));
  h.u64(coefficients.size());
  // Reducing first gives c and c + q the same digest, matching their equal effect in a sum mod q.
  for (std::uint64_t c : coefficients) h.u64(barrett_reduce(c));
  return h.finalize();
}

Expected<Entry> linear_eval_v12(Entries entries, Coefficients coefficients) {
  if (entries.size() != coefficients.size()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  // Empty input passes the size check and yields this zero sum.
  Entry sum;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!validate_polyvec_coeff_domain(entries[i])) return std::unexpected(MUROK_MP_ERR_DOMAIN);
    // The sum starts at zero and stays reduced, and the entry was just validated.
    polyvec_mul_add_assign_ct_canonical(sum, entries[i], coefficients[i]);
  }
  return sum;
}

void fold_values_v13(Entries entries, std::size_t n, std::uint64_t x, std::uint64_t y, std::span<Entry> out) {
  // The front half is scaled by y and the back half by x: for n = 4, out[0] = y*e0 + x*e2 and
  // out[1] = y*e1 + x*e3. Writes go to positions below h, and later reads are at j + 1 or beyond,
  // so folding into the front of entries itself works. entries must hold n values and out at least
  // h.
  const std::size_t h = n / 2;
  for (std::size_t j = 0; j < h; ++j) {
    // entries[j] is read before out[j], which may be the same place, is written.
    out[j] = scalar_mul_polyvec(entries[j], y);
    polyvec_mul_add_assign(out[j], entries[h + j], x);
  }
}

std::vector<std::uint64_t> fold_coefficients_v13(Coefficients coefficients, std::size_t n, std::uint64_t a,
                                                 std::uint64_t b) {
  // Here a goes with the front half and b with the back half. Coefficients 1, 2, 3, 4 with a = 10
  // and b = 100 give 1*10 + 3*100 = 310 and 2*10 + 4*100 = 420.
  const std::size_t h = n / 2;
  const std::uint64_t ra = barrett_reduce(a);
  const std::uint64_t rb = barrett_reduce(b);
  std::vector<std::uint64_t> out(h);
  for (std::size_t j = 0; j < h; ++j)
    out[j] = add_mod(mul_mod(barrett_reduce(coefficients[j]), ra), mul_mod(barrett_reduce(coefficients[h + j]), rb));
  return out;
}

std::optional<std::uint64_t> mod_inv_q(std::uint64_t a) {
  std::uint64_t base = barrett_reduce(a);
  // Zero and multiples of q have no inverse; without this exit the loop would return 0.
  if (base == 0) return std::nullopt;
  std::uint64_t result = 1;
  // By Fermat's little theorem a^(q-2) is the inverse of a for prime q. The exponent is consumed
  // from its lowest bit up, and result * base^e equals a^(q-2) mod q at the start of each pass.
  for (std::uint64_t e = kQ - 2; e != 0; e >>= 1) {
    if (e & 1) result = mul_mod(result, base);
    base = mul_mod(base, base);
  }
  return result;
}

std::vector<std::uint64_t> derive_vector_commitment_coefficients_v12(std::size_t count, std::string_view label,
                                                                     const CommitmentStatement& statement) {
  std::vector<std::uint64_t> coefficients;
  coefficients.reserve(count);
  const common::ByteSpan label_bytes = common::as_bytes(label);
  for (std::size_t i = 0; i < count; ++i) {
    // The index is hashed, so each position gets its own derivation, while count is not, so a
    // longer vector keeps the coefficients of a shorter one.
    const auto index = le32_bytes(static_cast<std::uint32_t>(i));
    const Digest32 d = digest_bytes(kCoefficientDerivationLabel, {label_bytes, statement.statement_digest,
                                                                  statement.crs_digest, statement.context, index});
    coefficients.push_back(proofs::hash_to_nonzero_scalar_fq(
        kCoefficientRejectionLabel,
        {label_bytes, statement.statement_digest, statement.crs_digest, statement.context, index, d}));
  }
  return coefficients;
}

Expected<VectorCommitmentRootV12> commit_polyvec_vector_v12(Entries entries, const CommitmentStatement& statement) {
  const auto n = static_cast<std::uint32_t>(entries.size());
  const std::vector<std::uint64_t> coefficients =
      derive_vector_commitment_coefficients_v12(entries.size(), kRootCoefficientLabel, statement);
  Expected<Entry> value = linear_eval_v12(entries, coefficients);
  if (!value) return std::unexpected(value.error());

  VectorCommitmentRootV12 root;
  root.root_value = *value;
  // linear_eval_v12 has validated the entries by now, which vector_digest requires, so this must
  // stay after the error check.
  root.vector_digest = vector_digest(entries);
  root.root_crs_digest = digest_bytes(
      kRootCrsLabel, {common::as_bytes(kRootCoefficientLabel), statement.statement_digest, statement.crs_digest,
                      statement.context, vector_coefficients_digest_v12(coefficients), le32_bytes(n)});
  // This reads three fields set above, so it has to come after them.
  root.root_digest = digest_bytes(kRootDigestLabel, {le32_bytes(kRootVersion), le32_bytes(n), root.root_crs_digest,
                                                     root.vector_digest, image_array(root.root_value)});
  root.version = kRootVersion;
  root.length = n;
  return root;
}

MurokErrorCode verify_polyvec_vector_root_explicit_v12(Entries entries, const VectorCommitmentRootV12& root,
                                                       const CommitmentStatement& statement) {
  if (root.version != kRootVersion || root.length != entries.size()) return MUROK_MP_ERR_INVALID_PROOF;
  Expected<VectorCommitmentRootV12> expected = commit_polyvec_vector_v12(entries, statement);
  // An invalid entry surfaces as the domain error, not as an invalid proof.
  if (!expected) return expected.error();
  return *expected == root ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<VectorLinearOpeningV12> open_polyvec_linear_v12(Entries entries, Coefficients form,
                                                         const VectorCommitmentRootV12& root, std::string_view label,
                                                         const CommitmentStatement& statement) {
  // Of the root only length and root_digest are used; that the entries belong to it is established
  // by the root verifier, not here.
  if (form.size() != entries.size() || entries.size() != root.length) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Expected<Entry> value = linear_eval_v12(entries, form);
  if (!value) return std::unexpected(value.error());

  VectorLinearOpeningV12 opening;
  opening.value = *value;
  opening.length = root.length;
  opening.coefficients_digest = vector_coefficients_digest_v12(form);
  opening.value_digest = digest_bytes(label, {image_array(opening.value)});
  opening.opening_digest =
      digest_bytes(kLinearOpeningLabel, {common::as_bytes(label), statement.statement_digest, statement.crs_digest,
                                         statement.context, root.root_digest, opening.coefficients_digest,
                                         opening.value_digest, le32_bytes(opening.length)});
  return opening;
}

MurokErrorCode verify_polyvec_linear_opening_explicit_v12(Entries entries, Coefficients form,
                                                          const VectorCommitmentRootV12& root,
                                                          const VectorLinearOpeningV12& opening,
                                                          std::string_view label,
                                                          const CommitmentStatement& statement) {
  if (entries.size() != form.size() || form.size() != opening.length) return MUROK_MP_ERR_INVALID_PROOF;
  // Any root failure is reported as an invalid proof here, even a domain error from the entries.
  if (verify_polyvec_vector_root_explicit_v12(entries, root, statement) != MUROK_OK) return MUROK_MP_ERR_INVALID_PROOF;
  return verify_polyvec_linear_opening_of_verified_root_v12(entries, form, root, opening, label, statement);
}

MurokErrorCode verify_polyvec_linear_opening_of_verified_root_v12(Entries entries, Coefficients form,
                                                                  const VectorCommitmentRootV12& root,
                                                                  const VectorLinearOpeningV12& opening,
                                                                  std::string_view label,
                                                                  const CommitmentStatement& statement) {
  // The lengths are checked again because this function can also be called directly, with a root
  // the caller has already verified.
  if (entries.size() != form.size() || form.size() != opening.length) return MUROK_MP_ERR_INVALID_PROOF;
  Expected<VectorLinearOpeningV12> expected = open_polyvec_linear_v12(entries, form, root, label, statement);
  if (!expected) return expected.error();
  return *expected == opening ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::lattice::vector_commitment
