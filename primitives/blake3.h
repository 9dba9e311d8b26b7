#pragma once
// BLAKE3: the plain hash, the keyed hash and key derivation, each with extendable output.
//
// A Blake3 object absorbs input incrementally and can be finalised any number of times (finalising
// does not change it). It buffers up to 16 chunks (16 KiB) of input, so that callers feeding many
// small pieces still get whole batches through the widest compression kernel; it holds no heap
// memory, so hashing short inputs costs one or two compressions and no allocation. Copying an
// object forks the hash (copying the buffered bytes). Key material (the key, the buffered input,
// the chaining values) is wiped when an object is destroyed.
// Thread safety: distinct objects are independent; one object must not be shared without locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace primitives {

namespace blake3_detail {
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kOutLen = 32;
// Enough chaining values for 2^54 chunks, i.e. inputs up to 2^64 bytes.
inline constexpr std::size_t kMaxDepth = 54;
// Chunks hashed at once by the bulk path: a multiple of every kernel's width, and a power of two so
// that a batch starting on a multiple of it is a complete subtree.
inline constexpr std::size_t kBatchChunks = 16;
inline constexpr std::size_t kBatchLen = kBatchChunks * kChunkLen;

// Chaining values of completed subtrees, left to right. Only the first `depth` entries are
// meaningful (the rest is left uninitialised so construction stays cheap, and is zeroed as entries
// are popped, so that wiping the live entries leaves no chaining value behind).
struct SubtreeStack {
  SubtreeStack() = default;
  // Copies only the live entries.
  SubtreeStack(const SubtreeStack& other) { *this = other; }
  SubtreeStack& operator=(const SubtreeStack& other);
  ~SubtreeStack() { wipe(); }

  // Pushes the chaining value of a finished subtree, first merging it with every completed subtree
  // to its left. `total` counts the subtrees of its size hashed so far, this one included, and the
  // stack holds only subtrees at least this large: one parent is formed per trailing zero bit of
  // `total`. These parents are never the root, because more input is known to follow.
  void push(const std::uint8_t* cv, std::uint64_t total, const std::uint32_t key[8], std::uint8_t flags);
  const std::uint8_t* at(std::size_t i) const { return cvs + i * kOutLen; }
  void wipe();

  std::uint8_t depth = 0;
  std::uint8_t cvs[kMaxDepth * kOutLen];
};

// What is needed to produce any block of the extendable output: the inputs of the root compression.
struct RootOutput {
  std::array<std::uint32_t, 8> input_cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint8_t block_len;
  std::uint8_t flags;

  // Writes output block `counter` (64 bytes) to `out`.
  void block_at(std::uint64_t counter, std::uint8_t* out) const;
  void wipe();
};
}  // namespace blake3_detail

// Streams the extendable output of a finished hash. Reads continue where the previous read ended;
// seek() moves to any byte position. The current output block is cached, so many short reads cost
// one compression per 64 bytes.
class Blake3Reader {
 public:
  ~Blake3Reader();
  Blake3Reader(const Blake3Reader&) = default;
  Blake3Reader& operator=(const Blake3Reader&) = default;

  // Fills `out` with the next out.size() bytes of output.
  // REQUIRES: position() + out.size() <= 2^64 (the output ends there).
  void read(std::span<std::uint8_t> out);
  void seek(std::uint64_t position);
  std::uint64_t position() const { return position_; }

 private:
  friend class Blake3;
  explicit Blake3Reader(const blake3_detail::RootOutput& root) : root_(root) {}

  blake3_detail::RootOutput root_;
  std::uint64_t position_ = 0;
  std::array<std::uint8_t, blake3_detail::kBlockLen> cached_;
  std::uint64_t cached_counter_ = UINT64_MAX;  // block held in cached_, UINT64_MAX when none
};

class Blake3 {
 public:
  // The plain hash.
  Blake3();
  // The keyed hash (a MAC or PRF) under a 32-byte key.
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);
  // Key derivation: `context` is a hard-coded, application-unique string; the key material is then
  // fed with update().
  static Blake3 derive_key(std::string_view context);

  ~Blake3();
  Blake3(const Blake3& other);
  Blake3& operator=(const Blake3& other);

  Blake3& update(common::ByteSpan data);

  // The default 32-byte output.
  std::array<std::uint8_t, 32> finalize() const;
  // The first out.size() bytes of the extendable output (the first 32 equal finalize()).
  void finalize(std::span<std::uint8_t> out) const;
  // A reader over the extendable output, starting at position 0.
  Blake3Reader reader() const;

 private:
  Blake3(const std::uint32_t* key_words, std::uint8_t flags);
  void hash_batches(const std::uint8_t* input, std::size_t batches);
  blake3_detail::RootOutput root_output() const;
  void copy_from(const Blake3& other);
  void wipe();

  std::array<std::uint32_t, 8> key_;
  std::uint8_t flags_;
  // Chunks hashed into the subtrees so far, always a whole number of batches.
  std::uint64_t chunk_counter_ = 0;
  blake3_detail::SubtreeStack subtrees_;
  // The input after those chunks, not hashed yet: at most one batch. It is hashed when more input
  // follows (the last chunk of the message is the only one hashed differently) or, from a copy of
  // the state, by the finaliser. Only the first buffered_ bytes are meaningful.
  std::size_t buffered_ = 0;
  std::uint8_t buffer_[blake3_detail::kBatchLen];
};

// The plain 32-byte hash of `data`.
std::array<std::uint8_t, 32> blake3(common::ByteSpan data);

}  // namespace primitives
