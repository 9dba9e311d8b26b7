/*
 * Feeds domain and separator to the hash on construction, so the one-shot function and the
 * incremental hasher share one path.
 */
#include "tarvel/protocol/muroknative/domain_hash.h"

namespace tarvel::muroknative {

Hash32 hash_murok_domain(std::string_view domain, common::ByteSpan data) {
  return MurokDomainHasher(domain).update(data).finish();
}

MurokDomainHasher::MurokDomainHasher(std::string_view domain) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  hash_.update(common::as_bytes(domain)).update(kSeparator);
}

MurokDomainHasher& MurokDomainHasher::update(common::ByteSpan data) {
  // Span boundaries and lengths are not hashed: "ab" then "c" gives the digest of "abc".
  hash_.update(data);
  return *this;
}

Hash32 MurokDomainHasher::finish() { return hash_.finish(); }

}  // namespace tarvel::muroknative
