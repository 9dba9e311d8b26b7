#pragma once
// The domain-separated digest under which the chain knows commitments, nullifiers, encrypted notes
// and artifact public inputs.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::muroknative {

using Hash32 = std::array<std::uint8_t, 32>;

// Double SHA-256 of `domain`, one 0x00 byte, then `data`. The zero byte keeps a domain from being
// the prefix of another domain's input.
Hash32 hash_murok_domain(std::string_view domain, common::ByteSpan data);

// hash_murok_domain over data handed over in consecutive spans, each hashed where it lies.
class MurokDomainHasher {
 public:
  explicit MurokDomainHasher(std::string_view domain);
  MurokDomainHasher& update(common::ByteSpan data);
  // Ends the hash; the hasher takes no more data.
  Hash32 finish();

 private:
  hash::Hash256dWriter hash_;
};

// Domains of the chain-side digests.
inline constexpr std::string_view kCommitmentDomain = "tarvel:murok:commitment:v1";
inline constexpr std::string_view kNullifierDomain = "tarvel:murok:nullifier:v1";
inline constexpr std::string_view kEncryptedNoteDomain = "tarvel:murok:encrypted-note:v1";
inline constexpr std::string_view kPublicInputDomain = "tarvel:murok:cr5o-public-input-preimage:v1";

}  // namespace tarvel::muroknative
