/*
 * Builds the locator this node sends, finds the newest entry of a peer's locator that is canonical
 * here, and reads headers upward from it; a separate backward walk samples public keys from
 * witnesses. Everything goes through a ChainReader and nothing is written. Each answer takes
 * several reads, so it reflects one state of the chain only if the caller holds the chain still
 * meanwhile.
 */
#include "tarvel/state/chain/sync_queries.h"

#include <algorithm>
#include <random>

#include "common/hex.h"

namespace tarvel::chain {

common::Result<std::vector<Hash>> locator(const ChainReader& reader, const params::ChainParams& params) {
  auto tip = reader.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) {
    auto genesis = hash::parse_hex32_le(params.genesis_hash_hex);
    if (!genesis) return std::unexpected(genesis.error());
    return std::vector<Hash>{*genesis};
  }
  std::vector<Hash> hashes;
  BlockIndex current = **tip;
  std::int64_t step = 1;
  while (hashes.size() < kMaxLocatorHashes) {
    hashes.push_back(current.hash);
    if (current.height == 0) break;
    // Each step back costs one index read, even across a gap. The height test stops a long step at
    // genesis: from height 3 a step of 8 lands on 0.
    for (std::int64_t i = 0; i < step && current.height > 0; ++i) {
      auto parent = reader.get_bi(current.prev);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent) return common::fail("broken prev in locator");
      current = **parent;
    }
    // Doubling follows the walk, so the 11th hash is still followed by a step of one. From a tip
    // at 20 the list is 20 down to 9, then 7, 3 and 0.
    if (hashes.size() > 10) step *= 2;
  }
  return hashes;
}

common::Result<std::optional<Hash>> find_fork(const ChainReader& reader, std::span<const Hash> hashes) {
  for (const Hash& hash : hashes) {
    auto record = reader.get_bi(hash);
    if (!record) return std::unexpected(record.error());
    if (!*record) continue;
    auto canonical = reader.canon_hash((*record)->height);
    if (!canonical) return std::unexpected(canonical.error());
    // A side block has a record too, so only the hash stored for its height tells it apart. An
    // absent canonical entry compares unequal and is passed over.
    if (*canonical == hash) return hash;
  }
  return std::nullopt;
}

common::Result<std::vector<Header80>> headers_after(const ChainReader& reader, const Hash& fork,
                                                    std::int64_t max_count) {
  std::vector<Header80> headers;
  if (max_count <= 0) return headers;
  std::int64_t start = 0;
  if (fork != Hash{}) {
    auto record = reader.get_bi(fork);
    if (!record) return std::unexpected(record.error());
    if (!*record) return headers;
    start = (*record)->height + 1;
  }
  auto tip_height = reader.tip_height();
  if (!tip_height) return std::unexpected(tip_height.error());
  for (std::int64_t height = start; height <= *tip_height && std::int64_t(headers.size()) < max_count; ++height) {
    auto hash = reader.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) break;
    auto header = reader.header_bytes(**hash);
    if (!header) return std::unexpected(header.error());
    headers.push_back(*header);
  }
  return headers;
}

common::Result<std::vector<Header80>> headers_after_locator(const ChainReader& reader, std::span<const Hash> locator,
                                                            std::int64_t max_count) {
  auto fork = find_fork(reader, locator);
  if (!fork) return std::unexpected(fork.error());
  // No shared entry becomes the zero hash, which headers_after takes as a start at height 0; an
  // unknown hash would give an empty list instead.
  return headers_after(reader, fork->value_or(Hash{}), max_count);
}

common::Result<pow::HeaderV1> parse_header80(common::ByteSpan bytes) {
  if (bytes.size() != pow::kHeaderSize) return common::fail("bad header len");
  return pow::HeaderV1::parse(bytes);
}

void collect_pubkeys_from_block(const wire::BlockV1& block, std::unordered_set<std::string>& seen,
                                std::vector<std::string>& keys) {
  for (const wire::TxV1& tx : block.txs) {
    for (const wire::TxIn& in : tx.tx_in) {
      // The item count is tested first because witness[1] does not exist in a shorter witness.
      if (in.witness.size() < 2 || in.witness[1].size() != 33) continue;
      std::string key = common::to_hex(in.witness[1]);
      // The set keeps its own copy of the key, so the string can then be moved into the list.
      if (seen.insert(key).second) keys.push_back(std::move(key));
    }
  }
}

common::Result<std::vector<std::string>> random_public_keys(const ChainReader& reader, std::int64_t count,
                                                            std::uint64_t seed) {
  std::vector<std::string> keys;
  auto head = reader.head();
  if (!head) return keys;
  auto record = reader.get_bi(*head);
  if (!record) return std::unexpected(record.error());
  if (!*record) return keys;

  // Raised to 1 before the cast, since a negative count would turn into a huge unsigned one.
  const std::size_t wanted = std::size_t(std::max<std::int64_t>(count, 1));
  std::unordered_set<std::string> seen;
  BlockIndex current = **record;
  for (std::size_t visited = 0; visited < kMaxPublicKeyScanBlocks; ++visited) {
    if (auto block = reader.load_block(current.hash)) collect_pubkeys_from_block(*block, seen, keys);
    // keys.size() >= 4 × wanted, without the product that a huge count would overflow.
    if (keys.size() / 4 >= wanted || current.height == 0 || current.prev == Hash{}) break;
    auto parent = reader.get_bi(current.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) break;
    current = **parent;
  }
  if (!keys.empty()) {
    std::mt19937_64 generator(seed);
    // Shuffling before the cut gives keys from every scanned block a chance; cutting first would
    // keep just the newest.
    std::shuffle(keys.begin(), keys.end(), generator);
    if (keys.size() > wanted) keys.resize(wanted);
  }
  return keys;
}

}  // namespace tarvel::chain
