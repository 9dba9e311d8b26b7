#pragma once
// What block acceptance reads from a block's transparent transactions: the key images of their
// hybrid ring witness records, and the gate that admits only the coinbase as a transparent
// transaction (private transfers travel in the block's ring payload). Pure functions.

#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::chain {

inline constexpr std::size_t kMaxWitnessExtBytes = 256'000;
inline constexpr std::size_t kMaxWitnessExtRecords = 64;

inline constexpr common::Sentinel kTransparentTxRejectedError{
    "transparent non-coinbase tx rejected on muroknative verified path"};

// The key image of the ring record (type 64) of one witness extension, if it has one. Errors:
// "tlv too large" (above 256,000 bytes), "too many tlvs" (a 65th record), "malformed ring
// extension" (a cut type or value), "duplicate tlv type", the varint reader's, the hybrid ring
// checks'.
common::Result<std::vector<hash::Hash>> collect_ring_key_images_from_witness_ext(common::ByteSpan ext);

// The key images of every input of every transaction not of coinbase shape, in order. Errors:
// "ring ext invalid (tx=%d in=%d): <cause>", "duplicate keyimage in block".
common::Result<std::vector<hash::Hash>> collect_ring_key_images(std::span<const wire::TxV1> txs);

// Position 0 may hold a coinbase; any other transparent transaction fails, the first one as
// "transparent tx[%d]: <rejected>: transparent tx version=%d; use Murok-v3 native payload", its
// innermost cause kTransparentTxRejectedError.
common::Status reject_legacy_transparent_block(std::span<const wire::TxV1> txs);

}  // namespace tarvel::chain
