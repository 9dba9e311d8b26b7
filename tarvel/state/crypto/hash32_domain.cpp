/*
 * Feeds the tag and parts through one running SHA-256, with a zero byte before every part and one
 * more to close the list.
 */
#include "tarvel/state/crypto/hash32_domain.h"

#include "primitives/digest.h"

namespace tarvel::crypto {

hash::Hash hash32_domain(std::string_view tag, std::span<const common::ByteSpan> parts) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  primitives::Sha256 sha;
  sha.update(common::as_bytes("tarvel:hash32:")).update(common::as_bytes(tag));
  for (common::ByteSpan part : parts) sha.update(kSeparator).update(part);
  return sha.update(kSeparator).finish();
}

}  // namespace tarvel::crypto
