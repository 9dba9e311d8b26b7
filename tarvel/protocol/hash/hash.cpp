/*
 * Wraps the digest library's functions and adds a streaming double SHA-256, which hash256d_domain
 * uses to hash two spans without joining them.
 */
#include "tarvel/protocol/hash/hash.h"

#include "common/hex.h"
#include "primitives/digest.h"

namespace tarvel::hash {

Hash hash256d(common::ByteSpan data) { return primitives::sha256d(data); }

KeyHash hash160(common::ByteSpan data) { return primitives::hash160(data); }

Hash256dWriter::Hash256dWriter() : inner_(std::make_unique<primitives::Sha256>()) {}
// Defined here, where Sha256 is a complete type: unique_ptr needs that to delete it.
Hash256dWriter::~Hash256dWriter() = default;

Hash256dWriter& Hash256dWriter::update(common::ByteSpan data) {
  inner_->update(data);
  return *this;
}

// The second SHA-256 runs over the 32-byte inner digest, which makes the result equal to hash256d
// of the joined spans.
Hash Hash256dWriter::finish() { return primitives::sha256(inner_->finish()); }

Hash hash256d_domain(common::ByteSpan domain, common::ByteSpan data) {
  return Hash256dWriter().update(domain).update(data).finish();
}

common::Result<Hash> parse_hex32_le(std::string_view text) {
  auto bytes = common::from_hex(text);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before the copy, which would run past the 32-byte array on longer input.
  if (bytes->size() != 32) return common::fail("hash hex must be 32 bytes");
  Hash out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tarvel::hash
