#include "tarvel/protocol/muroknative/domain_hash.h"

#include "primitives/digest.h"

namespace tarvel::muroknative {

Hash32 hash_murok_domain(std::string_view domain, common::ByteSpan data) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  const auto inner = primitives::Sha256().update(common::as_bytes(domain)).update(kSeparator).update(data).finish();
  return primitives::sha256(inner);
}

}  // namespace tarvel::muroknative
