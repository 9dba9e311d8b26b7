// The merchant database on the service's paths: every start opens and migrates a current file
// (target: at most 50 ms), and every outgoing payment is created and walked to "confirmed" through
// its checked steps (target: at least 2,000 a second). And the one open that moves the raw
// transactions of an earlier file to the end of their rows, over 10,000 transfers of which 25
// carry 4 MiB of hex (no target: it runs once per file, holding the store's write lock).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/merchant/store/transfers.h"

namespace {

using namespace tarvel::merchant;

void BM_MerchantStoreOpenCurrent(benchmark::State& state) {
  common::testing::TempDir temp;
  const auto path = temp.path() / "merchant.sqlite";
  if (!Store::open(path)) state.SkipWithError("create failed");
  for (auto _ : state) {
    auto store = Store::open(path);
    if (!store) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_MerchantStoreOpenCurrent)->Unit(benchmark::kMillisecond);

void BM_MerchantTransferCreateAndConfirm(benchmark::State& state) {
  common::testing::TempDir temp;
  auto store = Store::open(temp.path() / "merchant.sqlite");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  const common::Time now = common::Time::from_unix(1'800'000'000);
  std::int64_t n = 0;
  for (auto _ : state) {
    const Transfer t{.id = fmt::format("tr_{:024x}", n++), .merchant_id = "mrc_bench", .wallet_id = "wal_bench",
                     .to_address = "tvlr1benchrecipient", .amount = 150'000, .fee = 2'000, .fee_mode = "auto",
                     .fee_safety = 1.5, .txid = "ab12cd34", .state = "confirmed", .last_status = "confirmed",
                     .created_at = now, .updated_at = now, .confirmed_at = now};
    if (!create_transfer(**store, t)) state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Items per second of wall time, the rate a merchant sees.
BENCHMARK(BM_MerchantTransferCreateAndConfirm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The transfers table as stores made before kept it: a new store's statement with the raw
// transaction moved back to the middle of the row, after the txid.
std::string transfers_with_raw_mid_row(SQLite::Database& db) {
  std::string sql = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'transfers'").getString();
  constexpr std::string_view kRaw = "  raw_tx_hex TEXT NOT NULL DEFAULT ''";
  constexpr std::string_view kTxid = "  txid TEXT NOT NULL DEFAULT '',\n";
  sql.erase(sql.find(kRaw) - 2, kRaw.size() + 2);  // with the ",\n" before it
  sql.insert(sql.find(kTxid) + kTxid.size(), fmt::format("{},\n", kRaw));
  return sql;
}

constexpr int kEarlierTransfers = 10'000;
constexpr int kFourMiBCarriers = 25;

// Each iteration opens a copy of a whole store of the earlier layout.
void BM_MerchantStoreMoveRawTransactionsLast(benchmark::State& state) {
  common::testing::TempDir temp;
  const auto earlier = temp.path() / "earlier.sqlite";
  if (!Store::open(earlier)) {
    state.SkipWithError("create failed");
    return;
  }
  {
    SQLite::Database db(earlier.string(), SQLite::OPEN_READWRITE);
    std::vector<std::string> indexes;
    SQLite::Statement listed(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'transfers' "
                                 "AND sql IS NOT NULL");
    while (listed.executeStep()) indexes.push_back(listed.getColumn(0).getString());
    db.exec("BEGIN");
    const std::string table = transfers_with_raw_mid_row(db);
    db.exec("DROP TABLE transfers");
    db.exec(table);
    SQLite::Statement insert(db,
                             "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, "
                             "txid, raw_tx_hex, state, created_at, updated_at) VALUES (printf('tr_%024x', ?1), "
                             "'mrc_bench', 'wal_bench', 'tvlr1benchrecipient', 150000, 2000, 'auto', "
                             "printf('%064x', ?1), CASE WHEN ?1 < ?2 THEN hex(zeroblob(2097152)) "
                             "ELSE printf('%064x', ?1) END, 'confirmed', 1800000000 + ?1, 1800000000 + ?1)");
    for (int n = 0; n < kEarlierTransfers; ++n) {
      insert.bind(1, n);
      insert.bind(2, kFourMiBCarriers);
      insert.exec();
      insert.reset();
    }
    for (const std::string& index : indexes) db.exec(index);
    db.exec("COMMIT");
  }
  int copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = temp.path() / fmt::format("copy-{}.sqlite", copy++);
    std::filesystem::copy_file(earlier, path);
    state.ResumeTiming();
    auto store = Store::open(path);
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    state.PauseTiming();
    store->reset();
    SQLite::Database db(path.string());
    if (db.execAndGet("SELECT name FROM pragma_table_info('transfers') ORDER BY cid DESC").getString() !=
        "raw_tx_hex") {
      state.SkipWithError("the raw transactions did not move");
    }
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MerchantStoreMoveRawTransactionsLast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5);

}  // namespace
