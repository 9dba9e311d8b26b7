// Storage migration to height-ordered block keys on the LSM back end: 100,000 heights of small
// blocks and undo records, in the default batches of 2,000 heights with progress saved.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "tarvel/node/ops/migrate_v14.h"
#include "tarvel/state/dbkeys/keys.h"
#include "common/temp_dir_test_support.h"

namespace {

using tarvel::hash::Hash;

class VectorChain final : public tarvel::ops::CanonicalChain {
 public:
  explicit VectorChain(std::int64_t heights) {
    for (std::int64_t h = 0; h < heights; ++h) {
      Hash hash{};
      common::store_be64(hash.data(), std::uint64_t(h) * 0x9E3779B97F4A7C15u);
      hashes_.push_back(hash);
    }
  }
  common::Result<std::int64_t> tip_height() const override { return std::int64_t(hashes_.size()) - 1; }
  common::Result<std::optional<Hash>> canon_hash(std::int64_t height) const override { return hashes_[height]; }
  const std::vector<Hash>& hashes() const { return hashes_; }

 private:
  std::vector<Hash> hashes_;
};

// Args: heights. Each iteration migrates a freshly written legacy store; writing it is not timed.
void BM_MigrateV14Lsm(benchmark::State& state) {
  const VectorChain chain(state.range(0));
  std::optional<common::testing::TempDir> dir;
  std::optional<tarvel::store::DB> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    dir.reset();
    dir.emplace();
    auto opened = tarvel::store::open_with_backend(dir->path(), "lsm", 64, "safe");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    tarvel::store::Batch batch;
    for (std::size_t h = 0; h < chain.hashes().size(); ++h) {
      batch.put(tarvel::dbkeys::legacy_block(chain.hashes()[h]), common::Bytes(240, std::uint8_t(h)));
      batch.put(tarvel::dbkeys::legacy_undo(chain.hashes()[h]), common::Bytes(60, std::uint8_t(h)));
    }
    if (!db->write_batch(batch)) std::abort();
    state.ResumeTiming();

    tarvel::ops::MigrateV14Stats stats;
    if (!tarvel::ops::migrate_v14_schema(*db, chain, {.resume = true}, stats) ||
        stats.migrated_raw != chain.hashes().size()) {
      state.SkipWithError("migration failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigrateV14Lsm)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
