#pragma once
// The digest framing of the hidden-amount range proofs: BLAKE3 over kRangeDigestPrefix, the label
// with its u64 LE length, then each part with its u64 LE length. The part count is not hashed, so
// every call site passes a fixed list of at least one part. Integers inside parts are little-endian
// and a role is one byte.
//
// The library has three `digest_bytes` framings (this one, the amount commitment's in
// murok::lattice and the vector commitment's in murok::lattice::vector_commitment); each lives in
// its own namespace so that a call site names the one it means.
//
// Pure and thread-safe.

#include <initializer_list>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"

namespace murok::proofs::native::range_ipa_hidden {

inline constexpr std::string_view kRangeDigestPrefix = "Murok-Native-RangeIPA-Hidden-MLWE-Digest-v5";

lattice::Digest32 digest_bytes(std::string_view label, std::span<const common::ByteSpan> parts);
inline lattice::Digest32 digest_bytes(std::string_view label, std::initializer_list<common::ByteSpan> parts) {
  return digest_bytes(label, std::span<const common::ByteSpan>(parts.begin(), parts.size()));
}

}  // namespace murok::proofs::native::range_ipa_hidden
