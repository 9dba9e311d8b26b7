/*
 * Checks fixed-size public records by shape alone. The index check rebuilds a number from its bit
 * bytes and compares it with the stated index. The three record checks share one helper and differ
 * only in which field is fixed and which others must hold a non-zero byte.
 */
#include "murokcore/research/membership_scaffold.h"

#include <algorithm>
#include <initializer_list>

namespace murok::research {

namespace {

// The caller must keep i below the record's field count, as subspan does not check its bounds.
// Field 2 covers bytes 64 to 95.
ShapeField field(std::span<const std::uint8_t> record, std::size_t i) {
  return record.subspan(i * kShapeFieldSize).first<kShapeFieldSize>();
}

// 0 when field `fixed` equals `expected` and not every one of `others` is all zero bytes.
MurokErrorCode check_shape(std::span<const std::uint8_t> record, std::size_t fixed,
                           std::initializer_list<std::size_t> others, ShapeField expected) {
  if (!std::ranges::equal(field(record, fixed), expected)) return MUROK_MP_ERR_INVALID_PROOF;
  const bool any_set = std::ranges::any_of(others, [&](std::size_t i) {
    return std::ranges::any_of(field(record, i), [](std::uint8_t b) { return b != 0; });
  });
  return any_set ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace

std::int32_t anonymity_index_status(RingIndexRecord record) {
  if (record[0] >= 64) return MUROK_MP_ERR_DOMAIN;
  unsigned composed = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    const std::uint8_t bit = record[1 + k];
    // Without this test a byte above 1 would spill into higher bit positions and could still
    // compose to the stated index.
    if (bit > 1) return MUROK_MP_ERR_DOMAIN;
    // For bits 1, 0, 1, 0, 0, 0 this gives 1 + 4 = 5.
    composed |= unsigned{bit} << k;
  }
  return composed == record[0] ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

MurokErrorCode verify_membership_scaffold_public_shape(MembershipScaffoldRecord record, ShapeField expected) {
  return check_shape(record, 0, {1, 2}, expected);
}

MurokErrorCode verify_membership_candidate_public_shape(SixFieldRecord record, ShapeField expected) {
  return check_shape(record, 0, {1, 2, 3, 4, 5}, expected);
}

MurokErrorCode verify_output_commitment_note_binding_public_shape(SixFieldRecord record, ShapeField expected) {
  return check_shape(record, 2, {1, 3, 4, 5}, expected);
}

}  // namespace murok::research
