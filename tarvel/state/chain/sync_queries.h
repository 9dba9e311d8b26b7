#pragma once
// Read-only queries behind header and block synchronisation between peers, and the public-key
// sample of the JSON-RPC interface. Run beside a reorganisation they may mix the old and the new
// branch; callers treat the answers as hints.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/chain_reader.h"

namespace tarvel::chain {

inline constexpr std::size_t kMaxLocatorHashes = 32;
inline constexpr std::size_t kMaxPublicKeyScanBlocks = 2000;

using Header80 = std::array<std::uint8_t, pow::kHeaderSize>;

// Up to 32 hashes describing the canonical chain, newest first: the tip and the 10 blocks below
// it, then gaps doubling (2, 4, 8, …), ending with the genesis block once the walk reaches it. An
// empty chain gives the configured genesis hash alone. Errors: "broken prev in locator", the
// genesis hash's parse error, store errors.
common::Result<std::vector<Hash>> locator(const ChainReader& reader, const params::ChainParams& params);

// The first hash of `hashes` (a locator, newest first) whose block is on the canonical chain here,
// or nullopt. A block known only on another branch is passed over: the canonical blocks above it
// would not link to anything the asking node holds, while an older locator entry on this chain is
// a block both nodes hold.
common::Result<std::optional<Hash>> find_fork(const ChainReader& reader, std::span<const Hash> hashes);

// Up to `max_count` canonical headers above `fork` in ascending height (from height 0 for the zero
// hash); empty for an unknown fork or a count of 0 or less. A missing canonical entry ends the
// list. The headers come from the canonical chain even when `fork` lies on a side branch.
common::Result<std::vector<Header80>> headers_after(const ChainReader& reader, const Hash& fork,
                                                    std::int64_t max_count);

// The answer to a peer's locator: up to `max_count` canonical headers right above its fork point
// (find_fork), from height 0 when no entry is canonical here. The first header's parent is a block
// the asking node holds. The caller reads the chain once for both steps (one lock), so that a switch
// between them cannot give headers that do not follow the fork.
common::Result<std::vector<Header80>> headers_after_locator(const ChainReader& reader, std::span<const Hash> locator,
                                                            std::int64_t max_count);

// The header in exactly 80 bytes. Errors: "bad header len".
common::Result<pow::HeaderV1> parse_header80(common::ByteSpan bytes);

// Appends to `keys` the 66-digit hex text of every input's second witness item that is exactly 33
// bytes long (inputs with at least two items, coinbase included) and not in `seen` yet.
void collect_pubkeys_from_block(const wire::BlockV1& block, std::unordered_set<std::string>& seen,
                                std::vector<std::string>& keys);

// Up to max(count, 1) distinct public keys seen in recent witnesses: blocks are read back from the
// head (at most 2000 of them, stopping at height 0, a zero previous hash, a parent without a record,
// or once 4 × count keys are collected; blocks that cannot be loaded are skipped), then shuffled by
// a generator seeded with `seed` (not a cryptographic source) and cut to the count. A head that
// cannot be read or has no record gives an empty list. Errors: store errors reading a parent.
common::Result<std::vector<std::string>> random_public_keys(const ChainReader& reader, std::int64_t count,
                                                            std::uint64_t seed);

}  // namespace tarvel::chain
