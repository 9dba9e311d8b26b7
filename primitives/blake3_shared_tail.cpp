#include "primitives/blake3_shared_tail.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "primitives/blake3.h"
#include "primitives/blake3_kernel.h"

namespace primitives {

using namespace blake3_detail;

namespace {

using ChainingValue = std::array<std::uint8_t, 32>;

ChainingValue to_bytes(const std::uint32_t words[8]) {
  ChainingValue out;
  store_words_le(out.data(), words, 8);
  return out;
}

// The chaining value of chunk `index` holding `data` (1 to 1024 bytes), never the root.
ChainingValue chunk_cv(common::ByteSpan data, std::uint64_t index) {
  std::array<std::uint32_t, 8> cv = kIv;
  const std::size_t blocks = (data.size() + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[kBlockLen] = {};
    const std::size_t len = std::min(kBlockLen, data.size() - b * kBlockLen);
    std::memcpy(block, data.data() + b * kBlockLen, len);
    const std::uint8_t flags = std::uint8_t((b == 0 ? kChunkStart : 0) | (b + 1 == blocks ? kChunkEnd : 0));
    compress_in_place(cv.data(), block, std::uint8_t(len), index, flags);
  }
  return to_bytes(cv.data());
}

ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::array<std::uint32_t, 8> cv = kIv;
  compress_in_place(cv.data(), block, kBlockLen, 0, kParent);
  return to_bytes(cv.data());
}

// The chaining value of the subtree over chunks [first, last) of the message (never the root): a
// left subtree of the largest power of two chunks below the count, and the rest on the right.
ChainingValue subtree_cv(const std::vector<ChainingValue>& chunks, std::size_t first, std::size_t last) {
  if (last - first == 1) return chunks[first];
  const std::size_t left = std::bit_floor(last - first - 1);
  return parent_cv(subtree_cv(chunks, first, first + left), subtree_cv(chunks, first + left, last));
}

}  // namespace

Blake3SharedTail::Blake3SharedTail(common::ByteSpan prefix, common::ByteSpan tail)
    : prefix_blocks_(prefix.size() / kBlockLen), prefix_cv_(kIv) {
  assert(prefix.size() % kBlockLen == 0 && prefix.size() < kChunkLen && !tail.empty());
  for (std::size_t b = 0; b < prefix_blocks_; ++b)
    compress_in_place(prefix_cv_.data(), prefix.data() + b * kBlockLen, kBlockLen, 0, b == 0 ? kChunkStart : 0);

  // Chunk i of the message is tail chunk i - 1; entry 0 stands for the message's own first chunk.
  const std::size_t chunk_count = 1 + (tail.size() + kChunkLen - 1) / kChunkLen;
  std::vector<ChainingValue> chunks(chunk_count);
  for (std::size_t i = 1; i < chunk_count; ++i) {
    const std::size_t at = (i - 1) * kChunkLen;
    chunks[i] = chunk_cv(tail.subspan(at, std::min(kChunkLen, tail.size() - at)), i);
  }
  // The root splits the message at the largest power of two chunks below the count; chunk 0 then
  // climbs a complete left subtree whose siblings hold chunks [1, 2), [2, 4), ..., [half, whole).
  const std::size_t left = std::bit_floor(chunk_count - 1);
  for (std::size_t width = 1; width < left; width *= 2) siblings_.push_back(subtree_cv(chunks, width, 2 * width));
  siblings_.push_back(subtree_cv(chunks, left, chunk_count));
}

void Blake3SharedTail::hash(common::ByteSpan heads, std::span<std::array<std::uint8_t, 32>> out) const {
  const std::size_t head_blocks = head_size() / kBlockLen;
  assert(heads.size() == head_size() * out.size());
  // Batches of a size that fills the wide kernel and keeps the scratch small.
  constexpr std::size_t kBatch = 64;
  std::uint8_t cvs[kBatch * kOutLen];
  std::uint8_t blocks[kBatch * kBlockLen];
  for (std::size_t first = 0; first < out.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, out.size() - first);
    hash_many(heads.data() + first * head_size(), count, head_blocks, prefix_cv_.data(), 0, false, 0,
              prefix_blocks_ == 0 ? kChunkStart : 0, kChunkEnd, cvs);
    for (std::size_t level = 0; level < siblings_.size(); ++level) {
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(blocks + i * kBlockLen, cvs + i * kOutLen, kOutLen);
        std::memcpy(blocks + i * kBlockLen + kOutLen, siblings_[level].data(), kOutLen);
      }
      const bool root = level + 1 == siblings_.size();
      hash_many(blocks, count, 1, kIv.data(), 0, false, std::uint8_t(kParent | (root ? kRoot : 0)), 0, 0, cvs);
    }
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out[first + i].data(), cvs + i * kOutLen, kOutLen);
  }
}

}  // namespace primitives
