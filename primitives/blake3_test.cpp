#include "primitives/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "primitives/blake3_kernel.h"
#include "primitives/test_vectors.h"

namespace primitives {
namespace {

using testing::hex_field;

common::Bytes pattern_input(std::size_t size) {
  common::Bytes input(size);
  for (std::size_t i = 0; i < size; ++i) input[i] = std::uint8_t(i % 251);
  return input;
}

// Feeds `input` in pieces of `piece` bytes.
Blake3 feed(Blake3 hasher, const common::Bytes& input, std::size_t piece) {
  for (std::size_t at = 0; at < input.size(); at += piece) {
    hasher.update(common::ByteSpan(input).subspan(at, std::min(piece, input.size() - at)));
  }
  return hasher;
}

// Reads `total` bytes in pieces of growing odd sizes, so block boundaries fall mid-read.
common::Bytes read_in_pieces(Blake3Reader reader, std::size_t total) {
  common::Bytes out(total);
  std::size_t done = 0;
  for (std::size_t piece = 1; done < total; piece += 2) {
    const std::size_t n = std::min(piece, total - done);
    reader.read(std::span(out).subspan(done, n));
    done += n;
  }
  return out;
}

class Blake3Vectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new boost::json::value(testing::load_vectors("blake3.json")); }
  static void TearDownTestSuite() { delete vectors_; }

  // The three modes, fresh, under the file's key and context.
  static std::vector<std::pair<const char*, Blake3>> modes() {
    const std::string key(vectors_->at("key").as_string());
    const std::string context(vectors_->at("context_string").as_string());
    std::array<std::uint8_t, 32> key_bytes{};
    EXPECT_EQ(key.size(), key_bytes.size());
    std::copy_n(key.begin(), std::min(key.size(), key_bytes.size()), key_bytes.begin());
    return {{"hash", Blake3()}, {"keyed_hash", Blake3::keyed(key_bytes)}, {"derive_key", Blake3::derive_key(context)}};
  }

  static boost::json::value* vectors_;
};
boost::json::value* Blake3Vectors::vectors_ = nullptr;

TEST_F(Blake3Vectors, AllModesAndOutputLengths) {
  const std::size_t output_len = vectors_->at("output_len").as_int64();
  for (const auto& c : vectors_->at("cases").as_array()) {
    const common::Bytes input = pattern_input(c.at("input_len").as_int64());
    for (auto& [mode, fresh] : modes()) {
      SCOPED_TRACE(::testing::Message() << mode << " input_len=" << input.size());
      const common::Bytes want = hex_field(c, mode);
      ASSERT_EQ(want.size(), output_len);
      const Blake3 hasher = feed(fresh, input, std::max<std::size_t>(input.size(), 1));

      // Every output length is a prefix of the same stream.
      for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(33), std::size_t(64),
                                 std::size_t(65), output_len}) {
        common::Bytes out(length);
        hasher.finalize(out);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin())) << "length " << length;
      }
      const auto short_out = hasher.finalize();
      EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), want.begin()));
      EXPECT_EQ(read_in_pieces(hasher.reader(), output_len), want);
      if (std::string(mode) == "hash") {
        EXPECT_EQ(blake3(input), short_out);
      }
    }
  }
}

// Splitting the input at any boundary (inside a block, on a block, chunk or batch edge) must not
// change the result; these piece sizes cover each of the update paths.
TEST_F(Blake3Vectors, IncrementalUpdatesMatchOneShot) {
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 2049, 8192, 16384, 16385, 40000};
  for (const auto& c : vectors_->at("cases").as_array()) {
    const common::Bytes input = pattern_input(c.at("input_len").as_int64());
    if (input.size() < 64) continue;
    for (auto& [mode, fresh] : modes()) {
      const common::Bytes want = hex_field(c, mode);
      for (std::size_t piece : pieces) {
        SCOPED_TRACE(::testing::Message() << mode << " input_len=" << input.size() << " piece=" << piece);
        common::Bytes got(want.size());
        feed(fresh, input, piece).finalize(got);
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(Blake3, SeekReadsTheSameStream) {
  Blake3 hasher;
  hasher.update(pattern_input(3000));
  common::Bytes stream(1000);
  hasher.finalize(stream);
  struct Case {
    std::uint64_t position;
    std::size_t length;
  };
  const Case cases[] = {{0, 1}, {1, 63}, {63, 2}, {64, 64}, {100, 300}, {511, 489}, {999, 1}};
  Blake3Reader reader = hasher.reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    common::Bytes got(c.length);
    reader.seek(c.position);
    reader.read(got);
    EXPECT_EQ(reader.position(), c.position + c.length);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + c.position));
  }
  // Far into the stream (block counter above 32 bits), overlapping reads agree.
  const std::uint64_t far = (std::uint64_t(1) << 40) + 17;
  common::Bytes a(100), b(90);
  reader.seek(far - 10);
  reader.read(a);
  reader.seek(far);
  reader.read(b);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 10));
  EXPECT_NE(a, common::Bytes(100, 0));
}

TEST(Blake3, FinalizeLeavesStateUsableAndCopiesFork) {
  const common::Bytes head = pattern_input(5000);
  const common::Bytes tail(3000, 0xab);
  Blake3 hasher;
  hasher.update(head);
  const auto head_digest = hasher.finalize();
  EXPECT_EQ(head_digest, blake3(head));

  Blake3 fork = hasher;
  hasher.update(tail);
  common::Bytes joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(hasher.finalize(), blake3(joined));
  EXPECT_EQ(fork.finalize(), head_digest);

  Blake3 assigned;
  assigned.update(tail);
  assigned = fork;
  EXPECT_EQ(assigned.update(tail).finalize(), blake3(joined));
}

// A keyed hasher that merged subtrees keeps no chaining value once destroyed: after four batches of
// 16 chunks the stack has held the root of batch 2 above that of the pair (0, 1) and then shrunk to
// the single root of batches 0 to 3, and the popped entries may not outlive the object, nor may
// the chunks' own values. Pieces of one byte and of the whole input take the buffered and the
// direct update paths.
TEST(Blake3, DestroyedKeyedHasherLeavesNoChainingValue) {
  using namespace blake3_detail;
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xa0 + i);
  std::uint32_t key_words[8];
  for (int i = 0; i < 8; ++i) key_words[i] = common::load_le32(key.data() + 4 * i);
  constexpr std::size_t kBatches = 4;
  const common::Bytes input = pattern_input(kBatches * kBatchLen + 1);
  // Per batch: its chunk values, then the parents of each level up to the batch's root.
  constexpr std::size_t kValuesPerBatch = 2 * kBatchChunks - 1;
  common::Bytes cvs(kBatches * kValuesPerBatch * 32);
  for (std::size_t b = 0; b < kBatches; ++b) {
    std::uint8_t* level = cvs.data() + b * kValuesPerBatch * 32;
    hash_many_portable(input.data() + b * kBatchLen, kBatchChunks, kChunkLen / kBlockLen, key_words, b * kBatchChunks,
                       true, kKeyedHash, kChunkStart, kChunkEnd, level);
    for (std::size_t width = kBatchChunks; width > 1; width /= 2) {
      hash_many_portable(level, width / 2, 1, key_words, 0, false, kKeyedHash | kParent, 0, 0, level + width * 32);
      level += width * 32;
    }
  }
  const std::size_t values = kBatches * kValuesPerBatch;

  for (std::size_t piece : {std::size_t(1), input.size()}) {
    SCOPED_TRACE(piece);
    alignas(Blake3) std::uint8_t storage[sizeof(Blake3)] = {};
    Blake3* hasher = new (storage) Blake3(Blake3::keyed(key));
    for (std::size_t at = 0; at < input.size(); at += piece) {
      hasher->update(common::ByteSpan(input).subspan(at, std::min(piece, input.size() - at)));
    }
    ASSERT_EQ(hasher->finalize(), Blake3::keyed(key).update(input).finalize());
    hasher->~Blake3();
    // Read what the memory holds now, past the optimiser's view of the ended lifetime.
    common::Bytes left(sizeof storage);
    const volatile std::uint8_t* bytes = storage;
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = bytes[i];
    for (std::size_t v = 0; v < values; ++v) {
      const std::uint8_t* cv = cvs.data() + 32 * v;
      EXPECT_EQ(std::search(left.begin(), left.end(), cv, cv + 32), left.end()) << "value " << v;
    }
  }
}

// The wide kernel must agree with the portable one for every count (including a partial final
// group, padded or left to the portable kernel), for chunk and parent layouts, and when the counter
// carries into its high word.
TEST(Blake3Kernels, WideKernelMatchesPortable) {
  using namespace blake3_detail;
  const common::Bytes input = pattern_input(17 * kChunkLen);  // 33 parents fit too
  const std::uint32_t* key = kIv.data();
  struct Case {
    std::size_t count, blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  const Case cases[] = {
      {8, 16, 0, true, 0, kChunkStart, kChunkEnd},
      {17, 16, 5, true, kKeyedHash, kChunkStart, kChunkEnd},
      {8, 16, 0xFFFFFFFCull, true, 0, kChunkStart, kChunkEnd},
      {16, 1, 0, false, kParent, 0, 0},
      {16, 16, 0xFFFFFFF8ull, true, 0, kChunkStart, kChunkEnd},
      {33, 1, 0, false, kParent, 0, 0},
      {3, 2, 1, true, 0, kChunkStart, kChunkEnd},
      // Short groups, zero-padded into a wide kernel: past and within eight inputs.
      {12, 16, 0xFFFFFFF9ull, true, kKeyedHash, kChunkStart, kChunkEnd},
      {5, 1, 0, false, kParent, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count=" << c.count << " blocks=" << c.blocks << " counter=" << c.counter);
    common::Bytes portable(c.count * 32), dispatched(c.count * 32);
    hash_many_portable(input.data(), c.count, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end,
                       portable.data());
    hash_many(input.data(), c.count, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end,
              dispatched.data());
    EXPECT_EQ(dispatched, portable);
    if (avx2_available() && c.count >= kAvx2Degree) {
      common::Bytes wide(kAvx2Degree * 32);
      hash8_avx2(input.data(), c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end, wide.data());
      EXPECT_TRUE(std::equal(wide.begin(), wide.end(), portable.begin()));
    }
    if (avx512_available() && c.count >= kAvx512Degree) {
      common::Bytes widest(kAvx512Degree * 32);
      hash16_avx512(input.data(), c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end, widest.data());
      EXPECT_TRUE(std::equal(widest.begin(), widest.end(), portable.begin()));
    }
  }
}

}  // namespace
}  // namespace primitives
