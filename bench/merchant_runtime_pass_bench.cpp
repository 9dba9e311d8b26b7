// The merchant service's background pass and long lists, against fake nodes on loopback.
//
// BM_RuntimePass: one runtime pass over 100 merchants with 500 client-held wallets, 10,000 settled
// and 1,000 pending transfers, against a node that keeps every pending transaction in its pool
// (target: at most 3 s on 2 cores). Each pass syncs every wallet (each waits for its keys), skips
// the settled transfers and asks the node about every pending one. The first pass after a start
// also reports each wallet's status once; it runs before the measured ones, which are the passes
// that repeat every interval.
//
// BM_PassOverToldEntries: one runtime pass over a merchant whose one wallet (its files held) has N
// journal entries that its sync reopened as their block left the chain and another process then
// closed, each named by a payout whose row already says it is not paid now. Nothing is remembered of
// what a pass told, so each pass reads the records naming every such entry. Arg: N (0, 100, 1,000).
// Target: 1,000 at most 20 ms of CPU a pass above none (the process's, the node's answers included).
//
// The others run over one merchant with a long history: 100,000 settled payment intents, 10,000
// settled transfers, 5 open intents and 5 pending transfers, served as merchantd serves it. Targets
// on one core (taskset -c N): a pass at most 50 ms of CPU (the process's, the node's answers
// included); the whole intent list in at most 3 s with the heap growing by at most 16 MB; a
// transfer list that takes as long whatever the size of the raw transactions in its rows; a
// single-record GET beside a running pass and list waiting at most 50 ms (p99); /healthz at least
// 2,000 requests a second with the node answering.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_meter.h"
#include "bench/merchant_bench_support.h"
#include "common/net.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/runtime_pass.h"
#include "tarvel/merchant/routes/payment_test_support.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/send/journal.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kRuntimeSetup{"runtime pass bench"};

constexpr int kMerchants = 100;
constexpr int kWalletsPerMerchant = 5;
constexpr int kSettledPerMerchant = 100;
constexpr int kPendingPerMerchant = 10;

// The merchant's wallets, each a folder without wallet files, and its transfers spread over them.
void fill_merchant(Service& service, const std::filesystem::path& wallets_root, int m, std::uint32_t& next_txid) {
  const common::Time now = service.now();
  const Merchant merchant{.id = fmt::format("mrc_{:03d}", m),
                          .name = fmt::format("Shop {}", m),
                          .state = "active",
                          .created_at = now,
                          .updated_at = now};
  if (auto made = create_merchant(service.store(), merchant); !made)
    kRuntimeSetup.give_up("merchant", made.error().message());
  for (int w = 0; w < kWalletsPerMerchant; ++w) {
    const std::string id = fmt::format("wal_{:03d}_{}", m, w);
    std::filesystem::create_directories(wallets_root / id);
    const WalletRecord wallet{.id = id,
                              .merchant_id = merchant.id,
                              .label = "till",
                              .wallet_dir = (wallets_root / id).string(),
                              .address = merchant::testing::pool_address(next_txid),
                              .kind = "payment_intent",
                              .state = "waiting_for_unlock",
                              .created_at = now,
                              .updated_at = now};
    if (auto made = create_wallet(service.store(), wallet); !made)
      kRuntimeSetup.give_up("wallet", made.error().message());
  }
  for (int t = 0; t < kSettledPerMerchant + kPendingPerMerchant; ++t) {
    const bool settled = t < kSettledPerMerchant;
    const Transfer transfer{.id = fmt::format("tr_{:03d}_{:03d}", m, t),
                            .merchant_id = merchant.id,
                            .wallet_id = fmt::format("wal_{:03d}_{}", m, t % kWalletsPerMerchant),
                            .to_address = "tvlr1recipient",
                            .amount = 100'000'000,
                            .fee_mode = "auto",
                            .txid = merchant::testing::txid_hex(next_txid++),
                            .state = settled ? (t % 10 == 0 ? "failed" : "confirmed") : "pending",
                            .created_at = now,
                            .updated_at = now};
    if (auto made = create_transfer(service.store(), transfer); !made) {
      kRuntimeSetup.give_up("transfer", made.error().message());
    }
  }
}

void BM_RuntimePass(benchmark::State& state) {
  wallet::testing::ScriptedNode node;
  node.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":"","reason":""})"});
  common::testing::TempDir folder;
  Config config{.rpc_url = node.url()};
  apply_defaults(config);
  auto service = kRuntimeSetup.service_over(folder.path(), std::move(config));
  std::uint32_t next_txid = 1;
  for (int m = 0; m < kMerchants; ++m) fill_merchant(*service, folder.path() / "wallets", m, next_txid);

  process_runtime_pass(*service);
  for (auto _ : state) {
    process_runtime_pass(*service);
    const RuntimeState outcome = service->snapshot_runtime();
    if (!outcome.last_error.empty()) kRuntimeSetup.give_up("pass", outcome.last_error);
    if (outcome.wallets_synced != kMerchants * kWalletsPerMerchant ||
        outcome.transfers_refreshed != kMerchants * kPendingPerMerchant) {
      kRuntimeSetup.give_up("pass", fmt::format("synced {} wallets and refreshed {} transfers", outcome.wallets_synced,
                                                outcome.transfers_refreshed));
    }
  }
}
BENCHMARK(BM_RuntimePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- A wallet of reopened entries closed by another process, all told ----

constexpr merchant::bench::Setup kToldSetup{"told entries bench"};

// The service over a merchant with one wallet whose files it holds, and that wallet's `entries`
// reopened entries closed "rejected", each named by a payout whose row says it is not paid now: a
// failed payout said to be paid, or a confirmed one (every other).
struct ToldEntries {
  common::testing::TempDir folder;
  wallet::testing::ScriptedNode node;
  wallet::testing::WalletFixture files{{}};
  std::unique_ptr<Service> service;

  explicit ToldEntries(int entries) {
    node.answer_results("getblockcount", {"1"});
    node.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    Config config{.rpc_url = node.url()};
    apply_defaults(config);
    service = kToldSetup.service_over(folder.path(), std::move(config));
    const common::Time now = service->now();
    const WalletRecord wallet{.id = "wal_told",
                              .merchant_id = "mrc_told",
                              .label = "till",
                              .wallet_dir = files.ref().dir.string(),
                              .address = files.address(),
                              .kind = "non_custodial",
                              .state = "active",
                              .created_at = now,
                              .updated_at = now};
    auto store = files.open().store;
    auto filled = Db(service->store()).atomically([&](Db tx) -> common::Status {
      if (auto made = create_merchant(
              tx, {.id = wallet.merchant_id, .name = "Shop", .state = "active", .created_at = now, .updated_at = now});
          !made) {
        return made;
      }
      if (auto made = create_wallet(tx, wallet); !made) return made;
      for (int n = 0; n < entries; ++n) {
        const std::string txid = merchant::testing::txid_hex(static_cast<std::uint32_t>(n + 1));
        const bool confirmed = n % 2 == 1;
        const Transfer transfer{.id = fmt::format("tr_told_{:06d}", n),
                                .merchant_id = wallet.merchant_id,
                                .wallet_id = wallet.id,
                                .to_address = "tvlr1recipient",
                                .amount = 100'000'000,
                                .fee_mode = "auto",
                                .txid = txid,
                                .state = confirmed ? "confirmed" : "failed",
                                .last_status = "rejected",
                                .last_error = verdict_sentence(
                                    confirmed ? PayoutVerdict::refused_after_left : PayoutVerdict::paid_no_more, txid),
                                .created_at = now,
                                .updated_at = now};
        if (auto made = create_transfer(tx, transfer); !made) return made;
        wallet::SentTransaction entry;
        entry.txid = *rpcclient::parse_hex32(txid);
        entry.recipient_address = "tvlr1recipient";
        entry.sent_amount = 100'000'000;
        entry.state = wallet::kSentStateConfirmed;
        entry.last_status = wallet::kMinedLocation;
        if (auto put = store->put_sent_transaction(entry); !put) return put;
        if (auto closed = store->reopen_sent_transaction(entry.txid, wallet::kSentStateRejected, "closed by hand");
            !closed) {
          return closed;
        }
      }
      return {};
    });
    if (!filled) kToldSetup.give_up("fill", filled.error().message());
    process_runtime_pass(*service);  // the first pass's once-only reports
  }
};

void BM_PassOverToldEntries(benchmark::State& state) {
  ToldEntries told(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    process_runtime_pass(*told.service);
    const RuntimeState outcome = told.service->snapshot_runtime();
    if (!outcome.last_error.empty() || outcome.wallets_synced != 1) {
      kToldSetup.give_up("pass",
                         fmt::format("error \"{}\", {} wallets synced", outcome.last_error, outcome.wallets_synced));
    }
  }
  // A row that says its verdict is not asked about.
  if (const int asked = told.node.calls("gettxstatus"); asked != 0) {
    kToldSetup.give_up("pass", fmt::format("the node was asked {} times about told payouts", asked));
  }
  state.SetLabel(fmt::format("{} told entries", state.range(0)));
}
BENCHMARK(BM_PassOverToldEntries)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(10)
    ->Repetitions(5);

// ---- One merchant with a long history ----

constexpr int kSettledIntents = 100'000;
constexpr int kSettledTransfers = 10'000;
constexpr int kOpenIntents = 5;
constexpr int kOpenTransfers = 5;
// The merchants whose transfer lists differ only in the size of their raw transactions: 1,000
// settled transfers each, 25 of them with a raw transaction of 64 hex characters or of 4 MiB.
constexpr int kRawListTransfers = 1'000;
constexpr int kRawCarriers = 25;
constexpr std::array<std::size_t, 2> kRawHexSizes = {64, std::size_t{4} << 20};

constexpr merchant::bench::Setup kHistorySetup{"merchant history bench"};

// The service over the store below, served on 127.0.0.1 as merchantd serves it, with a node that
// answers the block count and keeps every pending transaction in its pool; built once.
struct History {
  common::testing::TempDir folder;
  wallet::testing::ScriptedNode node;
  std::unique_ptr<Service> service;
  std::unique_ptr<common::http::Server> server;
  std::string key;                      // of the merchant with the long history
  std::array<std::string, 2> raw_keys;  // of the raw-size merchants, as kRawHexSizes
  std::string open_intent;
  std::atomic<std::uint32_t> next_client{0};
};

void add_merchant_with_key(Service& service, std::string_view id, std::string& key) {
  const common::Time now = service.now();
  if (auto made = create_merchant(
          service.store(),
          {.id = std::string(id), .name = "Shop", .state = "active", .created_at = now, .updated_at = now});
      !made) {
    kHistorySetup.give_up("merchant", made.error().message());
  }
  key = new_api_key();
  const APIKey record{.id = new_id("key"),
                      .merchant_id = std::string(id),
                      .label = "bench",
                      .prefix = key.substr(0, kAPIKeyPrefixLength),
                      .created_at = now,
                      .updated_at = now,
                      .plaintext = common::SecretString(key)};
  if (auto made = create_api_key(service.store(), record); !made) kHistorySetup.give_up("key", made.error().message());
  if (auto made = upsert_api_key_policy(service.store(), {.api_key_id = record.id, .scopes_csv = "*"}); !made) {
    kHistorySetup.give_up("key policy", made.error().message());
  }
}

// The history merchant's wallets (folders without wallet files), intents and transfers, a second
// apart, oldest first; the open ones are the newest.
void fill_history(Service& service, const std::filesystem::path& wallets_root, std::string& open_intent) {
  const common::Time now = service.now();
  const auto at = [&](int n, int of) { return now - std::chrono::seconds(of - n); };
  auto filled = Db(service.store()).atomically([&](Db tx) -> common::Status {
    for (int w = 0; w < 2; ++w) {
      const std::string id = fmt::format("wal_history_{}", w);
      std::filesystem::create_directories(wallets_root / id);
      const WalletRecord wallet{.id = id,
                                .merchant_id = "mrc_history",
                                .label = "till",
                                .wallet_dir = (wallets_root / id).string(),
                                .address = merchant::testing::pool_address(static_cast<std::uint32_t>(w)),
                                .kind = "payment_intent",
                                .state = "waiting_for_unlock",
                                .created_at = now,
                                .updated_at = now};
      if (auto made = create_wallet(tx, wallet); !made) return made;
    }
    const int intents = kSettledIntents + kOpenIntents;
    for (int n = 0; n < intents; ++n) {
      const bool open = n >= kSettledIntents;
      const std::string state = open ? "awaiting_payment" : (n % 4 == 0 ? "expired" : "confirmed");
      const PaymentIntent intent{.id = fmt::format("pi_{:024x}", n),
                                 .merchant_id = "mrc_history",
                                 .wallet_id = fmt::format("wal_history_{}", n % 2),
                                 .address = fmt::format("tvl1bench{:08d}", n),
                                 .amount = 1'000'000,
                                 .currency = "TVL",
                                 .order_ref = fmt::format("order-{}", n),
                                 .metadata_json = R"({"channel":"web"})",
                                 .state = state,
                                 .credited_amount = state == "confirmed" ? 1'000'000ULL : 0ULL,
                                 .expires_at = at(n, intents) + std::chrono::hours(1),
                                 .created_at = at(n, intents),
                                 .updated_at = at(n, intents),
                                 .confirmed_at = state == "confirmed" ? at(n, intents) : common::Time{}};
      if (auto made = create_payment_intent(tx, intent); !made) return made;
      if (open) open_intent = intent.id;
    }
    const int transfers = kSettledTransfers + kOpenTransfers;
    for (int n = 0; n < transfers; ++n) {
      const bool open = n >= kSettledTransfers;
      const Transfer transfer{.id = fmt::format("tr_{:024x}", n),
                              .merchant_id = "mrc_history",
                              .wallet_id = fmt::format("wal_history_{}", n % 2),
                              .to_address = "tvlr1recipient",
                              .amount = 100'000'000,
                              .fee = 20'000,
                              .fee_mode = "auto",
                              .txid = merchant::testing::txid_hex(static_cast<std::uint32_t>(n + 1)),
                              .raw_tx_hex = std::string(64, 'a'),
                              .state = open ? "pending" : (n % 10 == 0 ? "failed" : "confirmed"),
                              .created_at = at(n, transfers),
                              .updated_at = at(n, transfers)};
      if (auto made = create_transfer(tx, transfer); !made) return made;
    }
    return {};
  });
  if (!filled) kHistorySetup.give_up("history", filled.error().message());
}

void fill_raw_transfers(Service& service, std::string_view merchant_id, std::size_t raw_hex_size) {
  const common::Time now = service.now();
  auto filled = Db(service.store()).atomically([&](Db tx) -> common::Status {
    for (int n = 0; n < kRawListTransfers; ++n) {
      const Transfer transfer{.id = fmt::format("tr_{}_{:06d}", merchant_id, n),
                              .merchant_id = std::string(merchant_id),
                              .wallet_id = "wal_raw",
                              .to_address = "tvlr1recipient",
                              .amount = 100'000'000,
                              .fee = 20'000,
                              .fee_mode = "auto",
                              .txid = merchant::testing::txid_hex(static_cast<std::uint32_t>(1'000'000 + n)),
                              .raw_tx_hex = std::string(n < kRawCarriers ? raw_hex_size : 64, 'a'),
                              .state = "confirmed",
                              .created_at = now - std::chrono::seconds(n),
                              .updated_at = now};
      if (auto made = create_transfer(tx, transfer); !made) return made;
    }
    return {};
  });
  if (!filled) kHistorySetup.give_up("raw transfers", filled.error().message());
}

History& history() {
  static History* shared = [] {
    auto* h = new History;
    h->node.answer_results("getblockcount", {"123456"});
    h->node.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":"","reason":""})"});
    Config config{.rpc_url = h->node.url()};
    apply_defaults(config);
    h->service = kHistorySetup.service_over(h->folder.path(), std::move(config));
    add_merchant_with_key(*h->service, "mrc_history", h->key);
    fill_history(*h->service, h->folder.path() / "wallets", h->open_intent);
    for (std::size_t n = 0; n < kRawHexSizes.size(); ++n) {
      const std::string id = fmt::format("mrc_raw_{}", n);
      add_merchant_with_key(*h->service, id, h->raw_keys[n]);
      fill_raw_transfers(*h->service, id, kRawHexSizes[n]);
    }
    auto server = common::http::Server::start({}, service_handler(*h->service));
    if (!server) kHistorySetup.give_up("server", server.error().message());
    h->server = std::move(*server);
    process_runtime_pass(*h->service);  // the first pass's once-only reports
    return h;
  }();
  return *shared;
}

// What an answer was: its status and how many bytes came (header and framing included).
struct Received {
  unsigned status = 0;
  std::size_t bytes = 0;
};

// GET `path` with `key` on a connection of its own, from a client address of its own (by
// X-Forwarded-For, so the per-client limits never refuse); the answer is read to its end and
// dropped as it comes, so that only the service's memory is measured.
Received get(History& h, std::string_view path, std::string_view key) {
  const std::uint32_t client = h.next_client++;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\nX-Forwarded-For: 10.{}.{}.{}\r\n"
      "Connection: close\r\n\r\n",
      path, key, (client >> 16) & 0xff, (client >> 8) & 0xff, client & 0xff);
  auto conn = common::net::dial("127.0.0.1", h.server->port(), std::chrono::seconds(10));
  if (!conn || !(*conn)->write_all(common::as_bytes(request))) return {};
  Received received;
  std::array<std::uint8_t, 64 * 1024> buffer;
  std::string head;
  while (auto n = (*conn)->read_some(buffer)) {
    if (head.size() < 12) head.append(reinterpret_cast<const char*>(buffer.data()), std::min<std::size_t>(*n, 12));
    received.bytes += *n;
  }
  if (head.size() >= 12 && head.starts_with("HTTP/1.1 ")) received.status = std::stoul(head.substr(9, 3));
  return received;
}

void expect_ok(benchmark::State& state, const Received& received, std::string_view what) {
  if (received.status != 200) state.SkipWithError(fmt::format("{} answered {}", what, received.status).c_str());
}

void BM_HistoryPass(benchmark::State& state) {
  History& h = history();
  for (auto _ : state) {
    process_runtime_pass(*h.service);
    const RuntimeState outcome = h.service->snapshot_runtime();
    if (!outcome.last_error.empty() || outcome.intents_refreshed != kOpenIntents ||
        outcome.transfers_refreshed != kOpenTransfers) {
      kHistorySetup.give_up("pass",
                            fmt::format("error \"{}\", {} intents and {} transfers refreshed", outcome.last_error,
                                        outcome.intents_refreshed, outcome.transfers_refreshed));
    }
  }
}
BENCHMARK(BM_HistoryPass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3)->Repetitions(5);

void BM_ListAllIntents(benchmark::State& state) {
  History& h = history();
  std::size_t growth = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = ::bench::live_allocated_bytes();
    ::bench::reset_allocation_peak();
    const Received received = get(h, "/api/v1/payment-intents", h.key);
    growth = std::max(growth, ::bench::allocation_peak() - before);
    bytes = received.bytes;
    expect_ok(state, received, "the intent list");
  }
  state.counters["heap_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ListAllIntents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// Arg: the index into kRawHexSizes of the merchant listed.
void BM_TransferListByRawSize(benchmark::State& state) {
  History& h = history();
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) expect_ok(state, get(h, "/api/v1/transfers", h.raw_keys[n]), "the transfer list");
  state.SetLabel(fmt::format("{} transfers, {} of them with {} hex characters of raw transaction", kRawListTransfers,
                             kRawCarriers, kRawHexSizes[n]));
}
BENCHMARK(BM_TransferListByRawSize)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

// The wait of GET /api/v1/payment-intents/{id} while passes and full intent lists run back to back
// on two other tasks.
void BM_SingleGetBesideAPassAndAList(benchmark::State& state) {
  History& h = history();
  std::atomic<bool> done{false};
  std::jthread passes([&] {
    while (!done) process_runtime_pass(*h.service);
  });
  std::jthread lists([&] {
    while (!done) (void)get(h, "/api/v1/payment-intents", h.key);
  });
  const std::string path = "/api/v1/payment-intents/" + h.open_intent;
  std::vector<double> waits;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    expect_ok(state, get(h, path, h.key), "the intent");
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  done = true;
  std::ranges::sort(waits);
  state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
  state.counters["max_ms"] = waits.back();
}
BENCHMARK(BM_SingleGetBesideAPassAndAList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// GET /healthz from kept-alive connections of four client threads, each request from a client
// address of its own.
void BM_HealthRequests(benchmark::State& state) {
  History& h = history();
  const std::string url = fmt::format("http://127.0.0.1:{}/healthz", h.server->port());
  common::http::Client client;
  std::uint32_t n = 0;
  for (auto _ : state) {
    common::http::ClientRequest request{.url = url};
    request.headers.add("X-Forwarded-For",
                        fmt::format("10.{}.{}.{}", 100 + state.thread_index(), (n >> 8) & 0xff, n & 0xff));
    ++n;
    auto response = client.send(request);
    if (!response || response->status != 200) {
      state.SkipWithError(response ? fmt::format("status {}", response->status).c_str()
                                   : response.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthRequests)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace
