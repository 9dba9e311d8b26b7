/*
 * Answers chain queries with point reads that build on one another: the tip is the head hash
 * followed by its index record, and a raw block is found through the height in that record. An
 * absent record comes back as nullopt, except for head()'s zero hash and tip_height()'s 0, until
 * load_block and header_bytes turn an absent block into an error. Nothing here ties the reads of
 * one call together, so their agreement rests on the caller's lock.
 */
#include "tarvel/state/chain/chain_reader.h"

#include <algorithm>

#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

namespace {

// A stored 32-byte hash value; nullopt for an absent value or one of another length.
common::Result<std::optional<Hash>> read_hash(const store::DB& db, common::ByteSpan key) {
  auto stored = db.get(key);
  if (!stored) return std::unexpected(stored.error());
  // The length check also protects the copy below, which would run past the end of the hash for a
  // longer value.
  if (!*stored || (*stored)->size() != 32) return std::nullopt;
  Hash hash;
  std::copy((*stored)->begin(), (*stored)->end(), hash.begin());
  return hash;
}

}  // namespace

common::Result<Hash> ChainReader::head() const {
  auto head = read_hash(db_, common::as_bytes(dbkeys::kHeadKey));
  if (!head) return std::unexpected(head.error());
  return head->value_or(Hash{});
}

common::Result<std::optional<BlockIndex>> ChainReader::get_bi(const Hash& hash) const {
  auto stored = db_.get(dbkeys::block_index(hash));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto record = decode_bi(**stored, hash);
  if (!record) return std::unexpected(common::own_failure(record.error()));
  return *record;
}

common::Result<std::optional<BlockIndex>> ChainReader::tip() const {
  auto head_hash = head();
  if (!head_hash) return std::unexpected(head_hash.error());
  // An empty chain ends here, without a lookup under the zero hash.
  if (*head_hash == Hash{}) return std::nullopt;
  return get_bi(*head_hash);
}

common::Result<std::int64_t> ChainReader::tip_height() const {
  auto record = tip();
  if (!record) return std::unexpected(record.error());
  return *record ? (*record)->height : 0;
}

common::Result<std::optional<Hash>> ChainReader::canon_hash(std::int64_t height) const {
  return read_hash(db_, dbkeys::canon(height));
}

common::Result<std::optional<common::Bytes>> ChainReader::raw_block_bytes(const Hash& hash) const {
  if (auto record = get_bi(hash); record && *record) {
    // The key contains the height, which the hash alone does not give, so the index record has to
    // be read first.
    auto raw = db_.get(dbkeys::raw_block((*record)->height, hash));
    if (!raw) return std::unexpected(raw.error());
    if (*raw) return raw;
  }
  return db_.get(dbkeys::legacy_block(hash));
}

common::Result<wire::BlockV1> ChainReader::load_block(const Hash& hash) const {
  auto raw = raw_block_bytes(hash);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(common::own_failure(kMissingBlockRawError));
  auto block = wire::parse_block_v1(**raw);
  if (!block) return std::unexpected(common::own_failure(block.error()));
  return block;
}

common::Result<std::array<std::uint8_t, 80>> ChainReader::header_bytes(const Hash& hash) const {
  auto raw = raw_block_bytes(hash);
  if (!raw) return std::unexpected(raw.error());
  // The size is checked before the copy because copy_n takes 80 bytes whatever the value's length.
  if (!*raw || (*raw)->size() < 80) return std::unexpected(common::own_failure(kMissingBlockRawError));
  std::array<std::uint8_t, 80> header;
  std::copy_n((*raw)->begin(), header.size(), header.begin());
  return header;
}

}  // namespace tarvel::chain
