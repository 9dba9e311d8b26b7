// Snapshots of a store holding 100,000 UTXO records: the export (collect, sort, hash, gzip) and the
// import (gunzip, read, hash check, one batch into a fresh single-file store). Target: each under 5 s.
#include <benchmark/benchmark.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/cli/snapshot_commands.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/dbkeys/keys.h"

namespace {

namespace snapshot = tarvel::cli::snapshot;
using tarvel::store::DB;

// A synthetic store is filled in one batch, with a short linked chain and kRecords records, and
// then passed through the snapshot code. The export benchmark writes the same file path on each
// iteration, while the import benchmark exports once before timing and loads that file into a new
// store each time. Both compare the reported UTXO count with kRecords, so a run that loses records
// shows as an error and not as a fast result.
constexpr std::int64_t kRecords = 100'000;
constexpr std::int64_t kHead = 10;

// The height overwrites the first eight bytes, little-endian, and the rest stay 0x5A. Hashes thus
// differ by height and can be recomputed for the prev links: height 10 starts with 0A 00.
tarvel::hash::Hash block_hash(std::int64_t height) {
  tarvel::hash::Hash hash;
  hash.fill(0x5A);
  common::store_le64(hash.data(), static_cast<std::uint64_t>(height));
  return hash;
}

DB open_store(const std::filesystem::path& dir) {
  auto db = tarvel::store::open_with_backend(dir, "filekv", 0, "safe");
  if (!db) std::abort();
  return std::move(*db);
}

// A head at height kHead with its block index back to genesis, and kRecords UTXO-shaped records
// (44-byte keys, 40-byte values).
void fill_store(DB& db) {
  tarvel::store::Batch batch;
  for (std::int64_t height = 0; height <= kHead; ++height) {
    // Heights 0 to 10 give eleven linked records, and genesis has an all-zero prev.
    const tarvel::chain::BlockIndex record{.hash = block_hash(height),
                                           .prev = height == 0 ? tarvel::hash::Hash{} : block_hash(height - 1),
                                           .height = height};
    batch.put(tarvel::dbkeys::block_index(record.hash), tarvel::chain::encode_bi(record));
    batch.put(tarvel::dbkeys::canon(height), record.hash);
  }
  batch.put(common::as_bytes(tarvel::dbkeys::kHeadKey), block_hash(kHead));
  for (std::int64_t i = 0; i < kRecords; ++i) {
    tarvel::hash::Hash txid{};
    // Multiplying by an odd constant modulo 2^64 maps distinct i to distinct txids but scatters
    // their order: i = 1 gives 0x9E3779B97F4A7C15, and i = 2 wraps to the smaller
    // 0x3C6EF372FE94F82A. Keys therefore do not reach the batch already sorted.
    common::store_be64(txid.data(), static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    batch.put(tarvel::dbkeys::utxo(txid, static_cast<std::uint32_t>(i % 4)), common::Bytes(40, static_cast<std::uint8_t>(i)));
  }
  if (!db.write_batch(batch)) std::abort();
}

void BM_SnapshotExport(benchmark::State& state) {
  common::testing::TempDir dir;
  DB db = open_store(dir.path() / "db");
  fill_store(db);
  for (auto _ : state) {
    auto report = snapshot::export_snapshot(db, -1, dir.path() / "snapshot.bin.gz");
    if (!report || report->utxos != kRecords) state.SkipWithError("export failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SnapshotExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotImport(benchmark::State& state) {
  common::testing::TempDir dir;
  {
    // The inner scope closes the source store before the timed imports begin.
    DB source = open_store(dir.path() / "source");
    fill_store(source);
    if (!snapshot::export_snapshot(source, -1, dir.path() / "snapshot.bin.gz")) std::abort();
  }
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // run++ names a new directory (target0, target1 and so on), so no import meets records left by
    // an earlier one. Opening the store is untimed, but its destruction at the end of the
    // iteration is timed.
    DB target = open_store(dir.path() / ("target" + std::to_string(run++)));
    state.ResumeTiming();
    auto in = tarvel::ops::snapshot::GzipFileSource::open(dir.path() / "snapshot.bin.gz");
    // A failed open becomes an error of the import's result type, so in is not dereferenced and
    // the one check below covers both steps.
    auto report = in ? snapshot::import_snapshot(target, **in, {}, "mainnet", true)
                     : common::Result<snapshot::ImportReport>(std::unexpected(in.error()));
    if (!report || report->utxos != kRecords) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SnapshotImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
