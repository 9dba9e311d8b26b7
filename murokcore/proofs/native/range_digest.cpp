/*
 * Passes the label and parts to the shared labelled hash under the range proofs' own prefix, which
 * keeps these digests apart from those made with other prefixes.
 */
#include "murokcore/proofs/native/range_digest.h"

#include "murokcore/lattice/hash_framing.h"

namespace murok::proofs::native::range_ipa_hidden {

lattice::Digest32 digest_bytes(std::string_view label, std::span<const common::ByteSpan> parts) {
  return lattice::prefixed_labelled_digest(kRangeDigestPrefix, label, parts);
}

}  // namespace murok::proofs::native::range_ipa_hidden
