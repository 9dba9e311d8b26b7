// Checking that a version-19 membership commitment (a ring leaf) is in the one form the library
// writes. Its derivation lives with the other wallet helpers (note_exports.cpp).
#include <algorithm>

#include "murokcore/codec/poly_messages.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"

extern "C" {

MUROK_EXPORT std::int32_t murok_validate_membership_commitment_v19(const std::uint8_t* commitment,
                                                                   std::uint64_t commitment_len) {
  // Stricter than the general range rule: a null pointer is refused even with length 0, and an
  // oversized range is a limit, not an argument, failure.
  if (commitment == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  if (commitment_len > MUROK_MAX_INPUT_BYTES) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  auto message = murok::ffi::input_range(commitment, commitment_len);
  if (!message) return message.error();
  auto vector = murok::codec::decode_commitment_polyvec2_message(*message);
  if (!vector) return vector.error();
  // Canonical means byte for byte what the writer makes of the decoded vector; the writer takes
  // coefficient-form vectors only, as every ring leaf is.
  auto canonical = murok::codec::encode_commitment_from_polyvec2(*vector);
  if (!canonical || !std::ranges::equal(*canonical, *message)) return MUROK_MP_ERR_DOMAIN;
  return MUROK_OK;
}

}  // extern "C"
