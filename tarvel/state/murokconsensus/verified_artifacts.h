#pragma once
// The artifacts whose proof the library accepted, so that a transfer verified when the memory pool
// took it is not verified again when a block that carries it connects.
//
// An entry is a 32-byte key that names everything the proof check reads (the back end hashes the
// whole verification request, which carries the artifact with its range proof, the fields of its
// summary and the verifier context, together with the CRS configuration it bound) under one CRS
// binding generation (murokffi::crs_binding_generation). Entries of another generation never
// answer: the first use under a new generation empties the cache. The back end records a key only
// after a complete verification that the library accepted, and only when the generation was even
// and unchanged across it. At most `capacity` keys are kept; the oldest goes first.
//
// Threading: any number of threads; one lock, held only around the cache's own data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

namespace tarvel::murokconsensus {

class VerifiedArtifacts {
 public:
  using Key = std::array<std::uint8_t, 32>;
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit VerifiedArtifacts(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Whether `key` was recorded under `generation`.
  [[nodiscard]] bool contains(std::uint64_t generation, const Key& key);
  // Records `key` as verified under `generation`. REQUIRES: the verification began and ended under
  // `generation` and the library accepted the artifact.
  void insert(std::uint64_t generation, const Key& key);
  [[nodiscard]] std::size_t size() const;

 private:
  // Empties the cache when `generation` is not the one it holds; REQUIRES: mutex_ held.
  void adopt(std::uint64_t generation);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
  std::set<Key> keys_;            // guarded by mutex_
  std::deque<Key> order_;         // guarded by mutex_; the keys from oldest to newest
};

}  // namespace tarvel::murokconsensus
