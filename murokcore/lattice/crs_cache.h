#pragma once
// Process-wide caches of expanded 5x6 NTT-domain CRS matrices (SHAKE128 expansion), and their
// profile digests.
//  - The v19 amount CRS cache is keyed by a caller seed and context: its matrix seed is a digest
//    of both.
//  - The v15 prelude cache is keyed by the matrix seed itself.
// Each cache keeps at most kCrsCacheCapacity entries, evicting the least recently used one; an
// entry is a deterministic function of its key, so a hit returns exactly what a fresh expansion
// would. A hit copies the cached entry without expanding again; a miss expands without holding
// the lock. A lookup never fails: if the entry cannot be stored (allocation or lock failure), the
// freshly computed entry is returned uncached.
//
// Thread safety: every function here may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"

namespace murok::lattice {

inline constexpr std::size_t kCrsCacheCapacity = 64;

// One cache entry: the caller's seed, the entry digest, and the NTT-domain matrix.
struct MlweCrsCache {
  Seed crs_seed{};
  Digest32 digest{};
  AmountMatrix matrix;

  friend bool operator==(const MlweCrsCache&, const MlweCrsCache&) = default;
};

// The two entry derivations, uncached.
MlweCrsCache expand_amount_crs_cache_entry_v19(SeedView crs_seed, common::ByteSpan context);
MlweCrsCache expand_amount_crs_cache_entry_v15_prelude(SeedView seed);

// The process-wide lookups and entry counts.
MlweCrsCache get_or_expand_amount_crs_cache_v19(SeedView crs_seed, common::ByteSpan context);
std::uint64_t amount_crs_cache_len_v19();
MlweCrsCache get_or_expand_amount_crs_cache_v15_prelude(SeedView seed);
std::uint64_t amount_crs_cache_len_v15_prelude();

// BLAKE3 of the cache-profile label (v15 and v16 are the same 32 bytes) and of the prelude
// profile label.
Digest32 crs_cache_profile_digest_v15();
Digest32 crs_cache_profile_digest_v16();
Digest32 crs_cache_profile_digest_v15_prelude();

// A bounded most-recently-used map from byte keys to entries. The process-wide caches are two
// instances; tests make their own with a counting expansion.
class CrsMatrixCache {
 public:
  using Expand = std::function<MlweCrsCache()>;

  // Keeps at most `capacity` entries (0 caches nothing).
  explicit CrsMatrixCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry for `key`: cached, or made by `expand` (called without the lock held, at most once
  // per call) and stored, evicting the least recently used entry when full.
  MlweCrsCache get_or_expand(common::ByteSpan key, const Expand& expand);
  // Current number of entries; 0 if the lock cannot be taken.
  std::size_t size() const;

 private:
  struct Slot {
    common::Bytes key;
    std::shared_ptr<const MlweCrsCache> entry;
  };
  // The entry for key moved to the front, or null. REQUIRES: mu_ held.
  std::shared_ptr<const MlweCrsCache> find_and_touch(common::ByteSpan key);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Slot> slots_;  // guarded by mu_; most recently used first
};

}  // namespace murok::lattice
