/*
 * Derives matrix entries from seeds and serves them from two static least-recently-used lists.
 * Each derivation starts a hasher with a label and the matrix shape, feeds in its inputs, expands
 * the matrix and ends the digest with the matrix bytes. A lookup turns its arguments into a byte
 * key and probes under the mutex; on a miss it expands unlocked, then locks again to insert.
 */
#include "murokcore/lattice/crs_cache.h"

#include <algorithm>
#include <string_view>

#include "murokcore/lattice/hash_builder.h"
#include "primitives/blake3.h"

namespace murok::lattice {
namespace {

constexpr std::string_view kCacheProfileLabel = "Murok-MlweCrsCache-v16/context-derived-matrix-seed/cache-profile";
constexpr std::string_view kPreludeProfileLabel =
    "Murok-V15-Mainpath-Prelude/direct-public-crs-cache/no-transcript-change";

// A hasher started with a label and the matrix shape as two u64 LE values.
DigestBuilder shape_hasher(std::string_view label) {
  DigestBuilder h(label);
  h.u64(kAmountRows).u64(kAmountColumns);
  return h;
}

// digest_hasher arrives with label, shape and inputs already absorbed, so the matrix bytes come
// last. The entry records crs_seed, the caller's value, even when matrix_seed was derived from it.
MlweCrsCache entry_for(SeedView crs_seed, SeedView matrix_seed, DigestBuilder digest_hasher) {
  MlweCrsCache entry;
  std::copy(crs_seed.begin(), crs_seed.end(), entry.crs_seed.begin());
  entry.matrix = expand_mat_ntt_with_dst(matrix_seed);
  digest_hasher.raw(to_bytes(entry.matrix));
  entry.digest = digest_hasher.finalize();
  return entry;
}

CrsMatrixCache& v19_cache() {
  static CrsMatrixCache cache(kCrsCacheCapacity);
  return cache;
}

// Kept apart from v19_cache because a v19 key with an empty context is the bare seed, the same
// bytes as a prelude key, while the two derivations hash under different labels.
CrsMatrixCache& v15_prelude_cache() {
  static CrsMatrixCache cache(kCrsCacheCapacity);
  return cache;
}

}  // namespace

MlweCrsCache expand_amount_crs_cache_entry_v19(SeedView crs_seed, common::ByteSpan context) {
  const Seed matrix_seed = shape_hasher("Murok-MlweCrsCache-v16.seed").raw(crs_seed).prefixed(context).finalize();
  DigestBuilder digest_hasher = shape_hasher("Murok-MlweCrsCache-v16.digest");
  digest_hasher.raw(crs_seed).prefixed(context).raw(matrix_seed);
  return entry_for(crs_seed, matrix_seed, std::move(digest_hasher));
}

MlweCrsCache expand_amount_crs_cache_entry_v15_prelude(SeedView seed) {
  DigestBuilder digest_hasher = shape_hasher("Murok-V15-Mainpath-Prelude.direct-crs-cache.digest");
  digest_hasher.raw(seed);
  return entry_for(seed, seed, std::move(digest_hasher));
}

MlweCrsCache get_or_expand_amount_crs_cache_v19(SeedView crs_seed, common::ByteSpan context) {
  // The seed has a fixed width, so seed || context names one (seed, context) pair.
  common::Bytes key(crs_seed.begin(), crs_seed.end());
  key.insert(key.end(), context.begin(), context.end());
  return v19_cache().get_or_expand(key, [&] { return expand_amount_crs_cache_entry_v19(crs_seed, context); });
}

std::uint64_t amount_crs_cache_len_v19() { return v19_cache().size(); }

MlweCrsCache get_or_expand_amount_crs_cache_v15_prelude(SeedView seed) {
  return v15_prelude_cache().get_or_expand(seed, [&] { return expand_amount_crs_cache_entry_v15_prelude(seed); });
}

std::uint64_t amount_crs_cache_len_v15_prelude() { return v15_prelude_cache().size(); }

Digest32 crs_cache_profile_digest_v15() { return primitives::blake3(common::as_bytes(kCacheProfileLabel)); }
Digest32 crs_cache_profile_digest_v16() { return primitives::blake3(common::as_bytes(kCacheProfileLabel)); }
Digest32 crs_cache_profile_digest_v15_prelude() { return primitives::blake3(common::as_bytes(kPreludeProfileLabel)); }

// ---- CrsMatrixCache ---------------------------------------------------------------------------

std::shared_ptr<const MlweCrsCache> CrsMatrixCache::find_and_touch(common::ByteSpan key) {
  const auto it = std::find_if(slots_.begin(), slots_.end(),
                               [key](const Slot& s) { return std::ranges::equal(s.key, key); });
  if (it == slots_.end()) return nullptr;
  // Splicing relinks the node without copying it, and the iterator stays valid for the return
  // below.
  slots_.splice(slots_.begin(), slots_, it);
  return it->entry;
}

MlweCrsCache CrsMatrixCache::get_or_expand(common::ByteSpan key, const Expand& expand) {
  // The shared pointer keeps the entry alive if another thread evicts it, so the matrix can be
  // copied after the lock is released.
  std::shared_ptr<const MlweCrsCache> hit;
  try {
    std::lock_guard lock(mu_);
    hit = find_and_touch(key);
  } catch (...) {
    // The lock could not be taken: answer as a miss.
  }
  if (hit) return *hit;

  // Outside both try blocks, so an exception from expand reaches the caller and nothing is stored.
  // Threads that miss the same key together each expand it.
  MlweCrsCache fresh = expand();
  try {
    Slot slot{common::Bytes(key.begin(), key.end()), std::make_shared<const MlweCrsCache>(fresh)};
    std::lock_guard lock(mu_);
    // Another thread may have stored the same key meanwhile; its entry equals ours.
    if (!find_and_touch(key)) {
      slots_.push_front(std::move(slot));
      // One insertion exceeds the bound by at most one, so one removal restores it; with capacity
      // 0 the slot just pushed is the one removed.
      if (slots_.size() > capacity_) slots_.pop_back();
    }
  } catch (...) {
    // Storing failed (allocation or lock): the fresh entry is still the right answer.
  }
  return fresh;
}

std::size_t CrsMatrixCache::size() const {
  try {
    std::lock_guard lock(mu_);
    return slots_.size();
  } catch (...) {
    return 0;
  }
}

}  // namespace murok::lattice
