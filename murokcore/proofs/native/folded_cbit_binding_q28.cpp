/*
 * Writes and reads one folded c-bit binding as a fixed sequence of fields. Nothing at this level
 * marks where a field begins, so its position alone tells the reader what it is, and the append
 * and read functions must list the same fields in the same order. Both stop at the first code that
 * is not MUROK_OK, and the decode function wraps the reader to return a record or an error.
 */
#include "murokcore/proofs/native/folded_cbit_binding_q28.h"

namespace murok::proofs::native {
MurokErrorCode append_folded_cbit_binding_q28_v11_compact(common::Bytes& out, const FoldedCBitBindingProofV10& p) {
  MurokErrorCode rc = MUROK_OK;
  // Each code is tested as soon as it is assigned and || ends the chain, so no field after a
  // failing one reaches out. The bytes appended before it stay, so a caller must discard them or
  // cut out back to its earlier size.
  if ((rc = append_fields_q28_v8(out, p.algebraic_root_carrier, p.weighted_carrier, p.or_zero_carrier,
                                 p.or_one_carrier, p.basis_zero_carrier, p.basis_one_carrier)) != MUROK_OK ||
      (rc = append_vector_commitment_root_q28_v12(out, p.vector_root)) != MUROK_OK ||
      (rc = append_vector_opening_q28_v12(out, p.algebraic_opening)) != MUROK_OK ||
      (rc = append_vector_opening_q28_v12(out, p.weighted_opening)) != MUROK_OK ||
      (rc = append_vector_opening_q28_v12(out, p.or_zero_opening)) != MUROK_OK ||
      (rc = append_vector_opening_q28_v12(out, p.or_one_opening)) != MUROK_OK)
    return rc;
  // The list writer returns no status and takes any length: a list of 63 entries is written here
  // but refused by the reader, so both lists must already hold 64. Entries are reduced mod q on
  // the way out, so a stored q comes back as 0 and the record no longer compares equal.
  append_u64_vec_q28_v13(out, p.or_zero_coefficients);
  append_u64_vec_q28_v13(out, p.or_one_coefficients);
  if ((rc = append_hidden_vector_ipa_q28_v13(out, p.hidden_vector_ipa)) != MUROK_OK) return rc;
  return append_fields_q28_v8(out, p.super_opening_witness, p.super_opening_error, p.witness_linf, p.error_linf,
                              p.gamma, p.algebraic_root_digest, p.weighted_digest, p.or_zero_digest, p.or_one_digest,
                              p.basis_zero_digest, p.basis_one_digest, p.cross_digest, p.super_opening_digest,
                              p.binding_digest);
}

MurokErrorCode read_folded_cbit_binding_q28_v11(RangeQ28Cursor& cursor, FoldedCBitBindingProofV10& p) {
  MurokErrorCode rc = MUROK_OK;
  if ((rc = cursor.read_all(p.algebraic_root_carrier, p.weighted_carrier, p.or_zero_carrier, p.or_one_carrier,
                            p.basis_zero_carrier, p.basis_one_carrier)) != MUROK_OK ||
      (rc = read_vector_commitment_root_q28_v12(cursor, p.vector_root)) != MUROK_OK ||
      (rc = read_vector_opening_q28_v12(cursor, p.algebraic_opening)) != MUROK_OK ||
      (rc = read_vector_opening_q28_v12(cursor, p.weighted_opening)) != MUROK_OK ||
      (rc = read_vector_opening_q28_v12(cursor, p.or_zero_opening)) != MUROK_OK ||
      (rc = read_vector_opening_q28_v12(cursor, p.or_one_opening)) != MUROK_OK ||
      (rc = read_u64_vec_q28_v13(cursor, p.or_zero_coefficients)) != MUROK_OK ||
      (rc = read_u64_vec_q28_v13(cursor, p.or_one_coefficients)) != MUROK_OK ||
      (rc = read_hidden_vector_ipa_q28_v13(cursor, p.hidden_vector_ipa)) != MUROK_OK)
    return rc;
  return cursor.read_all(p.super_opening_witness, p.super_opening_error, p.witness_linf, p.error_linf, p.gamma,
                         p.algebraic_root_digest, p.weighted_digest, p.or_zero_digest, p.or_one_digest,
                         p.basis_zero_digest, p.basis_one_digest, p.cross_digest, p.super_opening_digest,
                         p.binding_digest);
}

Expected<FoldedCBitBindingProofV10> decode_folded_cbit_binding_q28_v11(RangeQ28Cursor& cursor) {
  return read_new<FoldedCBitBindingProofV10>(cursor, read_folded_cbit_binding_q28_v11);
}

}  // namespace murok::proofs::native
