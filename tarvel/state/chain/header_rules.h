#pragma once
// What a block's header fields must satisfy beyond proof of work: the difficulty each block carries,
// the median time past its time must exceed, and the checkpoints that pin the canonical chain.

#include <cstdint>

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/chain_reader.h"

namespace tarvel::chain {

// The bits of a block at `height` with time `eval_time` on `parent`: the genesis bits for height 0
// or below, else the difficulty step anchored at the parent itself (one target spacing of
// schedule, so the target follows how far the time since the parent lies from the spacing).
// Errors: the difficulty step's.
common::Result<std::uint32_t> expected_bits_asert(const params::ChainParams& params, std::int64_t height,
                                                  std::uint32_t eval_time, const BlockIndex& parent);

// The bits a block on `parent` must carry at time `eval_time`: the parent's bits when the half-life
// is 0, else expected_bits_asert on the parent. Errors: the difficulty step's.
common::Result<std::uint32_t> expected_bits_on(const params::ChainParams& params, const BlockIndex& parent,
                                               std::uint32_t eval_time);

// The bits the next block on the head must carry at time `eval_time`: the genesis bits on an empty
// chain, else expected_bits_on the head. Errors: "missing head block index", the difficulty step's,
// store errors.
common::Result<std::uint32_t> expected_next_bits(const ChainReader& reader, const params::ChainParams& params,
                                                 std::uint32_t eval_time);

// The median of the times of `record` and up to 10 of its ancestors (the upper middle one for an
// even count, as unsigned numbers). Errors: "broken prev while computing mtp", store errors.
common::Result<std::uint32_t> median_time_past(const ChainReader& reader, const BlockIndex& record);

// Fails with "checkpoint mismatch at height %d" when a checkpoint at `height` names another hash.
common::Status verify_checkpoint(const params::ChainParams& params, std::int64_t height, const Hash& hash);

}  // namespace tarvel::chain
