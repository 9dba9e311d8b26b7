// The key-value store: atomic batch writes and prefix iteration on both back ends.
#include <benchmark/benchmark.h>

#include <string>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/store/db.h"

namespace {

using tarvel::store::Batch;
using tarvel::store::DB;

const char* const kBackends[] = {"filekv", "lsm"};

// A UTXO-shaped key ("b2:utxo:" + 36 bytes) and a 40-byte value.
common::Bytes utxo_key(std::uint64_t n) {
  common::ByteWriter key;
  key.text("b2:utxo:").u64be(n).bytes(common::Bytes(24, 0x5A)).u32le(std::uint32_t(n));
  return key.take();
}

DB open(const common::testing::TempDir& dir, int backend, std::string_view sync) {
  auto db = tarvel::store::open_with_backend(dir.path(), kBackends[backend], 64, sync);
  if (!db) std::abort();
  return std::move(*db);
}

// Args: back end (0 filekv, 1 lsm), sync mode (0 safe, 1 normal), keys per batch. The filekv
// store holds the keys of earlier batches, so its figure grows with the store as it would.
void BM_StoreWriteBatch(benchmark::State& state) {
  common::testing::TempDir dir;
  DB db = open(dir, int(state.range(0)), state.range(1) == 0 ? "safe" : "normal");
  const std::int64_t per_batch = state.range(2);
  std::uint64_t next = 0;
  for (auto _ : state) {
    Batch batch;
    for (std::int64_t i = 0; i < per_batch; ++i, ++next) batch.put(utxo_key(next), common::Bytes(40, 0x11));
    if (!db.write_batch(batch)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * per_batch);
  state.SetLabel(std::string(kBackends[state.range(0)]) + (state.range(1) == 0 ? "/safe" : "/normal"));
}
BENCHMARK(BM_StoreWriteBatch)
    ->Args({0, 0, 1000})
    ->Args({1, 0, 1})
    ->Args({1, 0, 1000})
    ->Args({1, 1, 1000})
    ->Args({1, 1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Args: back end, keys in the visited family. Two neighbouring families of the same size are
// stored too, so the bounds of the iteration matter.
void BM_StoreIterPrefix(benchmark::State& state) {
  common::testing::TempDir dir;
  DB db = open(dir, int(state.range(0)), "normal");
  const std::int64_t count = state.range(1);
  Batch batch;
  for (std::int64_t i = 0; i < count; ++i) {
    batch.put(utxo_key(std::uint64_t(i)), common::Bytes(40, 0x11));
    for (std::string_view family : {"b2:utxn:", "b2:utxp:"}) {
      common::ByteWriter key;
      key.text(family).u64be(std::uint64_t(i));
      batch.put(key.view(), common::Bytes(40, 0x22));
    }
  }
  if (!db.write_batch(batch) || !db.compact_range(common::as_bytes("b2:"), common::as_bytes("b3:"))) std::abort();
  for (auto _ : state) {
    std::int64_t seen = 0;
    const auto done = db.iter_prefix(common::as_bytes("b2:utxo:"), [&](common::ByteSpan key, common::ByteSpan value) {
      benchmark::DoNotOptimize(key.data());
      benchmark::DoNotOptimize(value.data());
      ++seen;
      return true;
    });
    if (!done || seen != count) state.SkipWithError("iteration failed");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel(kBackends[state.range(0)]);
}
BENCHMARK(BM_StoreIterPrefix)->Args({0, 100'000})->Args({1, 100'000})->Unit(benchmark::kMillisecond);

}  // namespace
