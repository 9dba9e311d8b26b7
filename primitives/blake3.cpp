#include "primitives/blake3.h"

#include <algorithm>
#include <cstring>

#include "common/secret.h"
#include "primitives/blake3_kernel.h"

namespace primitives {

using namespace blake3_detail;

namespace {

constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// Whole chunks hashed per call to the bulk kernel (a multiple of every kernel's width).
constexpr std::size_t kChunkBatch = 16;
static_assert(kChunkBatch % kAvx2Degree == 0 && (kChunkBatch & (kChunkBatch - 1)) == 0,
              "batches fill the wide kernel and form complete subtrees");

std::array<std::uint32_t, 8> words_of(const std::uint8_t* bytes) {
  std::array<std::uint32_t, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = common::load_le32(bytes + 4 * i);
  return words;
}

}  // namespace

// ---- RootOutput ----

void RootOutput::block_at(std::uint64_t counter, std::uint8_t* out) const {
  compress_xof(input_cv.data(), block.data(), block_len, counter, flags | kRoot, out);
}

void RootOutput::wipe() { common::secure_zero(this, sizeof *this); }

// ---- Blake3Reader ----

Blake3Reader::~Blake3Reader() {
  root_.wipe();
  common::secure_zero(cached_.data(), cached_.size());
}

void Blake3Reader::read(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    const std::uint64_t counter = position_ / kBlockLen;
    const std::size_t offset = position_ % kBlockLen;
    if (offset == 0 && n >= kBlockLen) {
      root_.block_at(counter, p);
      p += kBlockLen;
      n -= kBlockLen;
      position_ += kBlockLen;
      continue;
    }
    if (cached_counter_ != counter) {
      root_.block_at(counter, cached_.data());
      cached_counter_ = counter;
    }
    const std::size_t take = std::min(kBlockLen - offset, n);
    std::memcpy(p, cached_.data() + offset, take);
    p += take;
    n -= take;
    position_ += take;
  }
}

void Blake3Reader::seek(std::uint64_t position) { position_ = position; }

// ---- Blake3 ----

Blake3::Blake3() : Blake3(kIv.data(), 0) {}

Blake3::Blake3(const std::uint32_t* key_words, std::uint8_t flags) : flags_(flags) {
  std::copy_n(key_words, 8, key_.begin());
  chunk_cv_ = key_;
  block_.fill(0);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  auto words = words_of(key.data());
  common::ZeroOnExit wipe_words(words);
  return Blake3(words.data(), kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv.data(), kDeriveKeyContext);
  context_hasher.update(common::as_bytes(context));
  auto context_key = context_hasher.finalize();
  common::ZeroOnExit wipe_key(context_key);
  auto words = words_of(context_key.data());
  common::ZeroOnExit wipe_words(words);
  return Blake3(words.data(), kDeriveKeyMaterial);
}

Blake3::~Blake3() { wipe(); }

Blake3::Blake3(const Blake3& other) { copy_from(other); }

Blake3& Blake3::operator=(const Blake3& other) {
  if (this != &other) {
    wipe();
    copy_from(other);
  }
  return *this;
}

void Blake3::copy_from(const Blake3& other) {
  key_ = other.key_;
  chunk_cv_ = other.chunk_cv_;
  chunk_counter_ = other.chunk_counter_;
  block_ = other.block_;
  block_len_ = other.block_len_;
  blocks_compressed_ = other.blocks_compressed_;
  flags_ = other.flags_;
  cv_depth_ = other.cv_depth_;
  std::memcpy(cv_stack_, other.cv_stack_, std::size_t(cv_depth_) * kOutLen);
}

void Blake3::wipe() {
  common::secure_zero(key_.data(), sizeof key_);
  common::secure_zero(chunk_cv_.data(), sizeof chunk_cv_);
  common::secure_zero(block_.data(), block_.size());
  common::secure_zero(cv_stack_, std::size_t(cv_depth_) * kOutLen);
}

Blake3& Blake3::update(common::ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const std::size_t chunk_len = blocks_compressed_ * kBlockLen + block_len_;
    if (chunk_len == kChunkLen) {
      // More input follows, so the full chunk is not the root: finish it and start the next.
      std::uint8_t cv_bytes[kOutLen];
      compress_in_place(chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_, flags_ | kChunkEnd);
      store_words_le(cv_bytes, chunk_cv_.data(), 8);
      push_cv(cv_bytes, chunk_counter_ + 1);
      common::secure_zero(cv_bytes, sizeof cv_bytes);
      chunk_cv_ = key_;
      ++chunk_counter_;
      block_len_ = 0;
      blocks_compressed_ = 0;
      continue;
    }
    if (chunk_len == 0 && n > kChunkLen) {
      // Whole chunks straight from the input, leaving at least one byte for the chunk state so
      // that the last chunk is finished (and possibly made the root) by the finaliser.
      const std::size_t chunks = (n - 1) / kChunkLen;
      hash_whole_chunks(p, chunks);
      p += chunks * kChunkLen;
      n -= chunks * kChunkLen;
      continue;
    }
    if (block_len_ == kBlockLen) {
      compress_in_place(chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      block_len_ = 0;
    }
    // Blocks that are neither the chunk's last nor the input's last are compressed in place.
    while (block_len_ == 0 && n > kBlockLen && blocks_compressed_ + 1u < kBlocksPerChunk) {
      compress_in_place(chunk_cv_.data(), p, kBlockLen, chunk_counter_,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      p += kBlockLen;
      n -= kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ = std::uint8_t(block_len_ + take);
    p += take;
    n -= take;
  }
  return *this;
}

void Blake3::hash_whole_chunks(const std::uint8_t* input, std::size_t chunks) {
  // Two buffers: chunk chaining values, then each level of parents computed from the one below.
  std::uint8_t levels[2][kChunkBatch * kOutLen];
  while (chunks > 0) {
    // The first batch may be short so that later ones start on a multiple of kChunkBatch chunks.
    const std::size_t batch = std::min(chunks, kChunkBatch - std::size_t(chunk_counter_ % kChunkBatch));
    hash_many(input, batch, kBlocksPerChunk, key_.data(), chunk_counter_, true, flags_, kChunkStart,
              kChunkEnd, levels[0]);
    if (batch == kChunkBatch) {
      // An aligned, complete subtree of kChunkBatch chunks: reduce it a level at a time with the
      // bulk kernel, then push its root as one entry of that subtree size.
      std::size_t width = kChunkBatch;
      int level = 0;
      for (; width > 1; width /= 2, level ^= 1) {
        hash_many(levels[level], width / 2, 1, key_.data(), 0, false, flags_ | kParent, 0, 0, levels[level ^ 1]);
      }
      chunk_counter_ += kChunkBatch;
      push_cv(levels[level], chunk_counter_ / kChunkBatch);
    } else {
      for (std::size_t i = 0; i < batch; ++i) {
        ++chunk_counter_;
        push_cv(levels[0] + i * kOutLen, chunk_counter_);
      }
    }
    input += batch * kChunkLen;
    chunks -= batch;
  }
  common::secure_zero(levels, sizeof levels);
}

// Pushes the chaining value of a finished subtree, first merging it with every completed subtree
// to its left. `total` counts the subtrees of this size hashed so far, this one included, and the
// stack holds only subtrees at least this large: one parent is formed per trailing zero bit of
// `total`. These parents are never the root, because more input is known to follow.
void Blake3::push_cv(const std::uint8_t* cv, std::uint64_t total) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block + kOutLen, cv, kOutLen);
  while ((total & 1) == 0) {
    --cv_depth_;
    std::uint8_t* popped = cv_stack_ + std::size_t(cv_depth_) * kOutLen;
    std::memcpy(block, popped, kOutLen);
    // wipe() clears only the live entries, so a popped one is cleared here.
    common::secure_zero(popped, kOutLen);
    auto parent = key_;
    compress_in_place(parent.data(), block, kBlockLen, 0, flags_ | kParent);
    store_words_le(block + kOutLen, parent.data(), 8);
    common::secure_zero(parent.data(), sizeof parent);
    total >>= 1;
  }
  std::memcpy(cv_stack_ + std::size_t(cv_depth_) * kOutLen, block + kOutLen, kOutLen);
  ++cv_depth_;
  common::secure_zero(block, sizeof block);
}

RootOutput Blake3::root_output() const {
  RootOutput out;
  out.input_cv = chunk_cv_;
  out.block = block_;
  std::fill(out.block.begin() + block_len_, out.block.end(), 0);
  out.block_len = block_len_;
  out.flags = std::uint8_t(flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0));
  // Fold the stack from the right: each parent's right child is the node built so far (first the
  // current chunk, whose counter is its index; parents use counter 0).
  std::uint64_t counter = chunk_counter_;
  for (std::size_t i = cv_depth_; i-- > 0;) {
    auto cv = out.input_cv;
    compress_in_place(cv.data(), out.block.data(), out.block_len, counter, out.flags);
    counter = 0;
    std::memcpy(out.block.data(), cv_stack_ + i * kOutLen, kOutLen);
    store_words_le(out.block.data() + kOutLen, cv.data(), 8);
    common::secure_zero(cv.data(), sizeof cv);
    out.input_cv = key_;
    out.block_len = kBlockLen;
    out.flags = std::uint8_t(flags_ | kParent);
  }
  return out;
}

std::array<std::uint8_t, 32> Blake3::finalize() const {
  std::array<std::uint8_t, 32> out;
  finalize(out);
  return out;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  if (out.empty()) return;
  if (out.size() <= kBlockLen) {
    // The common short case: one compression, no reader.
    auto root = root_output();
    std::uint8_t block[kBlockLen];
    root.block_at(0, block);
    std::memcpy(out.data(), block, out.size());
    common::secure_zero(block, sizeof block);
    root.wipe();
    return;
  }
  reader().read(out);
}

Blake3Reader Blake3::reader() const {
  auto root = root_output();
  Blake3Reader reader(root);
  root.wipe();
  return reader;
}

std::array<std::uint8_t, 32> blake3(common::ByteSpan data) { return Blake3().update(data).finalize(); }

}  // namespace primitives
