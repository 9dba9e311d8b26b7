#include "primitives/blake3.h"

#include <algorithm>
#include <cstring>

#include "common/secret.h"
#include "primitives/blake3_kernel.h"

namespace primitives {

using namespace blake3_detail;

namespace {

constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
static_assert(kBatchChunks % kAvx512Degree == 0 && kBatchChunks % kAvx2Degree == 0 &&
                  (kBatchChunks & (kBatchChunks - 1)) == 0,
              "batches fill the wide kernels and form complete subtrees");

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

// ---- SubtreeStack ----

SubtreeStack& SubtreeStack::operator=(const SubtreeStack& other) {
  if (this != &other) {
    wipe();
    depth = other.depth;
    std::memcpy(cvs, other.cvs, std::size_t(depth) * kOutLen);
  }
  return *this;
}

void SubtreeStack::wipe() {
  common::secure_zero(cvs, std::size_t(depth) * kOutLen);
  depth = 0;
}

void SubtreeStack::push(const std::uint8_t* cv, std::uint64_t total, const std::uint32_t key[8],
                        std::uint8_t flags) {
  std::uint8_t block[kBlockLen];
  std::memcpy(block + kOutLen, cv, kOutLen);
  while ((total & 1) == 0) {
    --depth;
    std::uint8_t* popped = cvs + std::size_t(depth) * kOutLen;
    std::memcpy(block, popped, kOutLen);
    // wipe() clears only the live entries, so a popped one is cleared here.
    common::secure_zero(popped, kOutLen);
    std::array<std::uint32_t, 8> parent;
    std::copy_n(key, 8, parent.begin());
    compress_in_place(parent.data(), block, kBlockLen, 0, flags | kParent);
    store_words_le(block + kOutLen, parent.data(), 8);
    common::secure_zero(parent.data(), sizeof parent);
    total >>= 1;
  }
  std::memcpy(cvs + std::size_t(depth) * kOutLen, block + kOutLen, kOutLen);
  ++depth;
  common::secure_zero(block, sizeof block);
}

// ---- Blake3 ----

Blake3::Blake3() : Blake3(kIv.data(), 0) {}

Blake3::Blake3(const std::uint32_t* key_words, std::uint8_t flags) : flags_(flags) {
  std::copy_n(key_words, 8, key_.begin());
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
  flags_ = other.flags_;
  chunk_counter_ = other.chunk_counter_;
  subtrees_ = other.subtrees_;
  buffered_ = other.buffered_;
  std::memcpy(buffer_, other.buffer_, buffered_);
}

void Blake3::wipe() {
  common::secure_zero(key_.data(), sizeof key_);
  subtrees_.wipe();
  common::secure_zero(buffer_, buffered_);
  buffered_ = 0;
}

Blake3& Blake3::update(common::ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (buffered_ == kBatchLen) {
      // More input follows, so none of the buffered chunks is the last one.
      hash_batches(buffer_, 1);
      buffered_ = 0;
    }
    if (buffered_ == 0 && n > kBatchLen) {
      // Whole batches straight from the input, leaving at least one byte buffered so that the last
      // chunk is left to the finaliser.
      const std::size_t batches = (n - 1) / kBatchLen;
      hash_batches(p, batches);
      p += batches * kBatchLen;
      n -= batches * kBatchLen;
      continue;
    }
    const std::size_t take = std::min(kBatchLen - buffered_, n);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
  }
  return *this;
}

void Blake3::hash_batches(const std::uint8_t* input, std::size_t batches) {
  // Two buffers: chunk chaining values, then each level of parents computed from the one below.
  std::uint8_t levels[2][kBatchChunks * kOutLen];
  for (; batches > 0; --batches, input += kBatchLen) {
    hash_many(input, kBatchChunks, kBlocksPerChunk, key_.data(), chunk_counter_, true, flags_, kChunkStart,
              kChunkEnd, levels[0]);
    // chunk_counter_ is a multiple of kBatchChunks, so the batch is an aligned, complete subtree:
    // reduce it a level at a time with the bulk kernel, then push its root as one entry of that
    // subtree size.
    std::size_t width = kBatchChunks;
    int level = 0;
    for (; width > 1; width /= 2, level ^= 1) {
      hash_many(levels[level], width / 2, 1, key_.data(), 0, false, flags_ | kParent, 0, 0, levels[level ^ 1]);
    }
    chunk_counter_ += kBatchChunks;
    subtrees_.push(levels[level], chunk_counter_ / kBatchChunks, key_.data(), flags_);
  }
  common::secure_zero(levels, sizeof levels);
}

RootOutput Blake3::root_output() const {
  // The buffered whole chunks but the last, which alone may be the root, join a copy of the
  // subtrees.
  SubtreeStack subtrees = subtrees_;
  const std::size_t whole = buffered_ == 0 ? 0 : (buffered_ - 1) / kChunkLen;
  std::uint8_t chunk_cvs[kBatchChunks * kOutLen];
  hash_many(buffer_, whole, kBlocksPerChunk, key_.data(), chunk_counter_, true, flags_, kChunkStart, kChunkEnd,
            chunk_cvs);
  for (std::size_t i = 0; i < whole; ++i) {
    subtrees.push(chunk_cvs + i * kOutLen, chunk_counter_ + i + 1, key_.data(), flags_);
  }
  common::secure_zero(chunk_cvs, whole * kOutLen);

  // The last chunk: every block but its last is compressed; the last one is the input of the
  // chunk's final compression (empty for the empty message).
  const std::uint8_t* chunk = buffer_ + whole * kChunkLen;
  const std::size_t chunk_len = buffered_ - whole * kChunkLen;
  const std::size_t leading_blocks = chunk_len == 0 ? 0 : (chunk_len - 1) / kBlockLen;
  RootOutput out;
  out.input_cv = key_;
  for (std::size_t b = 0; b < leading_blocks; ++b) {
    compress_in_place(out.input_cv.data(), chunk + b * kBlockLen, kBlockLen, chunk_counter_ + whole,
                      std::uint8_t(flags_ | (b == 0 ? kChunkStart : 0)));
  }
  out.block.fill(0);
  out.block_len = std::uint8_t(chunk_len - leading_blocks * kBlockLen);
  std::memcpy(out.block.data(), chunk + leading_blocks * kBlockLen, out.block_len);
  out.flags = std::uint8_t(flags_ | kChunkEnd | (leading_blocks == 0 ? kChunkStart : 0));
  // Fold the stack from the right: each parent's right child is the node built so far (first the
  // current chunk, whose counter is its index; parents use counter 0).
  std::uint64_t counter = chunk_counter_ + whole;
  for (std::size_t i = subtrees.depth; i-- > 0;) {
    auto cv = out.input_cv;
    compress_in_place(cv.data(), out.block.data(), out.block_len, counter, out.flags);
    counter = 0;
    std::memcpy(out.block.data(), subtrees.at(i), kOutLen);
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
