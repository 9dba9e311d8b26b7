#pragma once
// The chain's reading operations over the store: the head, block index records, canonical entries
// and stored blocks. Each is one or a few point reads.
//
// Every error is this node's own (common::kOwnFailure): a store failure, or a record this node
// wrote that no longer reads.
//
// Threading: takes no lock. Chain wraps these under its shared lock for outside callers; the
// chain's own write paths call them directly under the exclusive lock they hold. A reader beside
// a write sequence sees each committed batch whole.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {

// No stored bytes for a block: never stored, or pruned.
inline constexpr common::Sentinel kMissingBlockRawError{"missing block raw"};

class ChainReader {
 public:
  // `db` must outlive the reader.
  explicit ChainReader(const store::DB& db) : db_(db) {}

  const store::DB& db() const { return db_; }

  // The canonical head's hash; the zero hash for an empty chain (no value, or one that is not 32
  // bytes). Store errors are returned.
  common::Result<Hash> head() const;

  // The index record of `hash`, or nullopt. Errors: decode_bi's, store errors.
  common::Result<std::optional<BlockIndex>> get_bi(const Hash& hash) const;

  // The head's index record; nullopt for a zero head or a head without a record.
  common::Result<std::optional<BlockIndex>> tip() const;

  // The tip's height; 0 when there is no tip (as for a chain of the genesis block alone).
  common::Result<std::int64_t> tip_height() const;

  // The canonical block hash at `height`, or nullopt (no value, or one that is not 32 bytes).
  common::Result<std::optional<Hash>> canon_hash(std::int64_t height) const;

  // The stored block, serialised with witnesses: "b2:rb:" + height + hash when the index record
  // reads and that value exists, otherwise whatever "b2:blk:" + hash holds (nullopt when nothing).
  // An unreadable index record falls back to the older key as well.
  common::Result<std::optional<common::Bytes>> raw_block_bytes(const Hash& hash) const;

  // The stored block, parsed. Errors: kMissingBlockRawError (never stored, or pruned), the block
  // parser's errors, store errors.
  common::Result<wire::BlockV1> load_block(const Hash& hash) const;

  // The first 80 bytes of the stored block. Errors: kMissingBlockRawError (also for a stored value
  // under 80 bytes), store errors.
  common::Result<std::array<std::uint8_t, 80>> header_bytes(const Hash& hash) const;

 private:
  const store::DB& db_;
};

}  // namespace tarvel::chain
