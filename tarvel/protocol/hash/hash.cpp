#include "tarvel/protocol/hash/hash.h"

#include "common/hex.h"
#include "primitives/digest.h"

namespace tarvel::hash {

Hash hash256d(common::ByteSpan data) { return primitives::sha256d(data); }

KeyHash hash160(common::ByteSpan data) { return primitives::hash160(data); }

Hash hash256d_domain(common::ByteSpan domain, common::ByteSpan data) {
  return hash256d_domain(domain, std::span(&data, 1));
}

Hash hash256d_domain(common::ByteSpan domain, std::span<const common::ByteSpan> data) {
  primitives::Sha256 inner;
  inner.update(domain);
  for (common::ByteSpan part : data) inner.update(part);
  return primitives::sha256(inner.finish());
}

common::Result<Hash> parse_hex32_le(std::string_view text) {
  auto bytes = common::from_hex(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return common::fail("hash hex must be 32 bytes");
  Hash out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tarvel::hash
