/*
 * Exercises the cache in two layers. Private instances with cheap counted expansions check
 * eviction order, zero capacity and concurrent use. The seed-based functions are then checked by
 * rebuilding their hash input byte by byte and comparing digests, and the process-wide caches by
 * how their entry counts change. Those two caches outlive each test, so their counts are judged
 * against earlier readings or the capacity.
 */
#include "murokcore/lattice/crs_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "murokcore/lattice/commitment_test_support.h"
#include "primitives/blake3.h"

namespace murok::lattice {
namespace {

using lattice::testing::seed_of;

common::Bytes bytes_of(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// A cache whose expansions are counted; entries are small stand-ins named by their key.
struct CountingCache {
  explicit CountingCache(std::size_t capacity) : cache(capacity) {}

  // The digest depends on the key alone, so a lookup that returned another key's slot would show
  // up as a wrong digest.
  MlweCrsCache get(std::string_view key) {
    return cache.get_or_expand(common::as_bytes(key), [this, key] {
      ++expansions;
      MlweCrsCache e;
      e.digest = primitives::blake3(common::as_bytes(key));
      return e;
    });
  }

  CrsMatrixCache cache;
  // Atomic because the cache runs expansions without its lock, so several threads may increment
  // this at once.
  std::atomic<int> expansions = 0;
};

TEST(CrsMatrixCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  CountingCache c(2);
  struct Step {
    const char* key;
    int expansions_after;
    std::size_t size_after;
  };
  // Most recent first, the list goes a; a; b,a; a,b; c,a; a,c; b,a; c,b. The second "a" hit
  // decides the test: evicting by insertion order would drop "a" when "c" arrives, and the next
  // "a" would raise the count to 4 instead of leaving it at 3.
  const Step steps[] = {
      {"a", 1, 1},
      {"a", 1, 1},  // hit: no expansion
      {"b", 2, 2},
      {"a", 2, 2},  // hit; "a" becomes the most recently used
      {"c", 3, 2},  // evicts "b"
      {"a", 3, 2},
      {"b", 4, 2},  // expanded again; evicts "c"
      {"c", 5, 2},
  };
  for (const Step& s : steps) {
    const MlweCrsCache e = c.get(s.key);
    EXPECT_EQ(e.digest, primitives::blake3(common::as_bytes(s.key))) << s.key;
    EXPECT_EQ(c.expansions, s.expansions_after) << s.key;
    EXPECT_EQ(c.cache.size(), s.size_after) << s.key;
  }
}

TEST(CrsMatrixCache, CapacityZeroCachesNothing) {
  CountingCache c(0);
  // Both lookups miss, since each inserted slot is removed again before its call returns; hence
  // two expansions for one key.
  EXPECT_EQ(c.get("a").digest, c.get("a").digest);
  EXPECT_EQ(c.expansions, 2);
  EXPECT_EQ(c.cache.size(), 0u);
}

TEST(CrsMatrixCache, ConcurrentLookupsAgreeAndStayBounded) {
  CountingCache c(3);
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The strides 1 to 4 share no factor with 5, so every thread visits all five keys, each in
        // its own order: stride 2 gives k0, k2, k4, k1, k3. Five keys over three slots keep
        // evictions going.
        const std::string& key = keys[(i * (t + 1)) % keys.size()];
        if (c.get(key).digest != primitives::blake3(common::as_bytes(key))) ++mismatches;
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after every lookup has finished.
  threads.clear();
  EXPECT_EQ(mismatches, 0);
  EXPECT_LE(c.cache.size(), 3u);
}

TEST(AmountCrsCache, V19EntryFraming) {
  const Seed seed = seed_of(0x51);
  const common::Bytes ctx = bytes_of("ctx");
  auto shape = [](std::string_view label) {
    common::Bytes b(label.begin(), label.end());
    // Rows then columns, low byte first: 5 becomes 05 followed by seven zero bytes, and 6
    // likewise, 16 bytes in all.
    for (std::uint64_t v : {5, 6})
      for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
  };
  common::Bytes seed_stream = shape("Murok-MlweCrsCache-v16.seed");
  seed_stream.insert(seed_stream.end(), seed.begin(), seed.end());
  // The length of "ctx" as a little-endian u64. The seed before it has a fixed width and carries
  // no length.
  seed_stream.insert(seed_stream.end(), {3, 0, 0, 0, 0, 0, 0, 0});
  seed_stream.insert(seed_stream.end(), ctx.begin(), ctx.end());
  const Seed matrix_seed = primitives::blake3(seed_stream);

  const MlweCrsCache entry = expand_amount_crs_cache_entry_v19(seed, ctx);
  EXPECT_EQ(entry.crs_seed, seed);
  EXPECT_EQ(entry.matrix, expand_mat_ntt_with_dst(matrix_seed));

  // The digest covers the caller's seed and context as well as the matrix seed derived from them,
  // in that order, before the matrix image.
  common::Bytes digest_stream = shape("Murok-MlweCrsCache-v16.digest");
  digest_stream.insert(digest_stream.end(), seed.begin(), seed.end());
  digest_stream.insert(digest_stream.end(), {3, 0, 0, 0, 0, 0, 0, 0});
  digest_stream.insert(digest_stream.end(), ctx.begin(), ctx.end());
  digest_stream.insert(digest_stream.end(), matrix_seed.begin(), matrix_seed.end());
  const common::Bytes image = to_bytes(entry.matrix);
  // ASSERT leaves the test here, so a changed image size is reported as such and not only as a
  // digest mismatch.
  ASSERT_EQ(image.size(), 61470u);
  digest_stream.insert(digest_stream.end(), image.begin(), image.end());
  EXPECT_EQ(entry.digest, primitives::blake3(digest_stream));
}

TEST(AmountCrsCache, V15PreludeEntryExpandsTheSeedDirectly) {
  const Seed seed = seed_of(0x52);
  const MlweCrsCache entry = expand_amount_crs_cache_entry_v15_prelude(seed);
  EXPECT_EQ(entry.matrix, expand_mat_ntt_with_dst(seed));
  const std::string_view label = "Murok-V15-Mainpath-Prelude.direct-crs-cache.digest";
  common::Bytes stream(label.begin(), label.end());
  // The shape is written out as two u64 values, and the seed follows with no length prefix.
  stream.insert(stream.end(), {5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0});
  stream.insert(stream.end(), seed.begin(), seed.end());
  const common::Bytes image = to_bytes(entry.matrix);
  stream.insert(stream.end(), image.begin(), image.end());
  EXPECT_EQ(entry.digest, primitives::blake3(stream));
}

TEST(AmountCrsCache, ProcessWideCachesCountIndependently) {
  const Seed seed = seed_of(0x61);
  const common::Bytes ctx = bytes_of("count-test");
  // Other tests of this process may have filled the caches already, up to their bound.
  const std::uint64_t v19_before = amount_crs_cache_len_v19();
  const std::uint64_t v15_before = amount_crs_cache_len_v15_prelude();
  // Expected count after `added` new keys: from 63, adding two gives 64, because the second
  // insertion evicts. It holds only for keys not cached beforehand.
  auto grown = [](std::uint64_t before, std::uint64_t added) {
    return std::min<std::uint64_t>(before + added, kCrsCacheCapacity);
  };

  const MlweCrsCache first = get_or_expand_amount_crs_cache_v19(seed, ctx);
  EXPECT_EQ(amount_crs_cache_len_v19(), grown(v19_before, 1));
  EXPECT_EQ(first, expand_amount_crs_cache_entry_v19(seed, ctx));
  EXPECT_EQ(get_or_expand_amount_crs_cache_v19(seed, ctx), first);
  EXPECT_EQ(amount_crs_cache_len_v19(), grown(v19_before, 1));
  // The same seed under another context is a separate key, so this lookup adds a second entry.
  EXPECT_NE(get_or_expand_amount_crs_cache_v19(seed, bytes_of("count-test-2")).digest, first.digest);
  EXPECT_EQ(amount_crs_cache_len_v19(), grown(v19_before, 2));

  EXPECT_EQ(amount_crs_cache_len_v15_prelude(), v15_before);
  const MlweCrsCache prelude = get_or_expand_amount_crs_cache_v15_prelude(seed);
  EXPECT_EQ(amount_crs_cache_len_v15_prelude(), grown(v15_before, 1));
  EXPECT_EQ(amount_crs_cache_len_v19(), grown(v19_before, 2));
  EXPECT_NE(prelude.digest, first.digest);
}

TEST(AmountCrsCache, ProcessWideCacheIsBounded) {
  const Seed seed = seed_of(0x62);
  // The inclusive bound makes 65 distinct contexts, one more than the capacity, so the cache ends
  // full whatever it held before.
  for (std::size_t i = 0; i <= kCrsCacheCapacity; ++i)
    (void)get_or_expand_amount_crs_cache_v19(seed, bytes_of("bound-" + std::to_string(i)));
  EXPECT_EQ(amount_crs_cache_len_v19(), kCrsCacheCapacity);
}

TEST(AmountCrsCache, ProfileDigests) {
  // The labels are spelled out here, so an edit to the constants in the implementation fails this
  // test.
  const Digest32 profile =
      primitives::blake3(common::as_bytes("Murok-MlweCrsCache-v16/context-derived-matrix-seed/cache-profile"));
  EXPECT_EQ(crs_cache_profile_digest_v15(), profile);
  EXPECT_EQ(crs_cache_profile_digest_v16(), profile);
  EXPECT_EQ(crs_cache_profile_digest_v15_prelude(),
            primitives::blake3(
                common::as_bytes("Murok-V15-Mainpath-Prelude/direct-public-crs-cache/no-transcript-change")));
}

}  // namespace
}  // namespace murok::lattice
