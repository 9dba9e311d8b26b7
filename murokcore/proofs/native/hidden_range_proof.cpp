/*
 * Brings a context of arbitrary length to a fixed 32-byte digest by copying or hashing; an empty
 * context is hashed.
 */
#include "murokcore/proofs/native/hidden_range_proof.h"

#include <algorithm>

#include "primitives/blake3.h"

namespace murok::proofs::native {

Digest32 range_context_digest(common::ByteSpan context) {
  Digest32 digest;
  if (context.size() == digest.size()) {
    std::ranges::copy(context, digest.begin());
    return digest;
  }
  return primitives::Blake3().update(context).finalize();
}

}  // namespace murok::proofs::native
