// The merchant event stream: one poll of a merchant's events among 100,000 stored (target: at most
// 1 ms), and 200 live streams over 20 merchants that receive 2,000 events, each within two polls of
// its emission (the streams tick on a fake clock, so a round measures the work of its polls, not
// the 2 s between them).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/http_server.h"
#include "common/net.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/event_stream.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/events.h"

namespace {

using namespace tarvel::merchant;

const common::Time kStart = common::Time::from_unix(1'800'000'000);

void BM_MerchantEventStreamPoll(benchmark::State& state) {
  common::testing::TempDir temp;
  auto store = Store::open(temp.path() / "merchant.sqlite");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  constexpr int kEvents = 100'000;
  {
    auto tx = (*store)->begin();
    if (!tx) return state.SkipWithError("begin failed");
    for (int i = 0; i < kEvents; ++i) {
      const common::Time at = kStart + std::chrono::seconds(i / 50);
      const Event event{.id = fmt::format("evt_{:024x}", i), .merchant_id = fmt::format("mrc_{}", i % 20),
                        .type = "transfer.confirmed", .object_type = "transfer", .object_id = "tr_bench",
                        .payload_json = R"({"id":"tr_bench","amount":150000,"state":"confirmed"})",
                        .state = "pending", .created_at = at, .updated_at = at};
      if (!create_event(*tx, event)) return state.SkipWithError("insert failed");
    }
    if (!tx->commit()) return state.SkipWithError("commit failed");
  }
  // A stream half-way through one merchant's events, and one at their end.
  const common::Time middle = kStart + std::chrono::seconds(kEvents / 100);
  const common::Time end = kStart + std::chrono::seconds(kEvents / 50);
  bool at_end = false;
  for (auto _ : state) {
    auto events = list_events_since(**store, "mrc_7", at_end ? end : middle, "", kEventStreamBatch);
    if (!events) state.SkipWithError("poll failed");
    benchmark::DoNotOptimize(events);
    at_end = !at_end;
  }
}
BENCHMARK(BM_MerchantEventStreamPoll)->Unit(benchmark::kMicrosecond);

// A stream's client: reads what its stream sends and counts the events.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, std::string_view key) {
    auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
    if (!conn) return;
    conn_ = std::move(*conn);
    const std::string request =
        fmt::format("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\n\r\n", key);
    (void)conn_->write_all(common::as_bytes(request));
  }
  bool connected() const { return conn_ != nullptr; }
  // Reads until `events` frames have come in all; false when the stream ended first.
  bool read_events(std::size_t events) {
    while (count_ < events) {
      std::array<std::uint8_t, 16 * 1024> buffer;
      auto n = conn_->read_some(buffer);
      if (!n) return false;
      // A frame's "\nevent: " never spans two reads here: each poll is one small chunk.
      const std::string_view piece(reinterpret_cast<const char*>(buffer.data()), *n);
      for (std::size_t at = piece.find("\nevent: "); at != std::string_view::npos; at = piece.find("\nevent: ", at + 1)) {
        ++count_;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<common::net::Conn> conn_;
  std::size_t count_ = 0;
};

void BM_MerchantEventStreams(benchmark::State& state) {
  constexpr int kMerchants = 20;
  constexpr int kStreamsPerMerchant = 10;
  constexpr std::size_t kStreams = kMerchants * kStreamsPerMerchant;
  common::testing::TempDir temp;
  common::FakeClock clock(kStart);
  common::Logger quiet([](std::string_view) {});
  auto store = Store::open(temp.path() / "merchant.sqlite", {.clock = &clock, .log = &quiet});
  if (!store) return state.SkipWithError("open failed");
  Config config;
  config.wallets_root = temp.path().string();
  apply_defaults(config);
  Service service(std::move(config), std::move(*store));
  std::vector<std::string> merchants;
  std::vector<std::string> keys;
  for (int m = 0; m < kMerchants; ++m) {
    auto made = register_merchant(service, fmt::format("Shop {}", m));
    if (!made) return state.SkipWithError("register failed");
    merchants.push_back(made->merchant.id);
    keys.emplace_back(made->api_key.plaintext.view());
  }
  clock.advance(std::chrono::seconds(31));  // past the merchants' own creation events
  common::http::ServerOptions options;
  auto server = common::http::Server::start(
      options, [&service](common::http::Exchange& exchange) { handle_event_stream(service, exchange); });
  if (!server) return state.SkipWithError("serve failed");
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (std::size_t s = 0; s < kStreams; ++s) {
    readers.push_back(std::make_unique<StreamReader>((*server)->port(), keys[s % kMerchants]));
    if (!readers.back()->connected()) return state.SkipWithError("connect failed");
  }

  // A round ends once every stream has its merchant's new event, and the round gives the streams
  // a single tick: each event is sent by the first poll after its emission.
  std::size_t rounds = 0;
  for (auto _ : state) {
    clock.wait_for_sleepers(kStreams);  // every stream has polled and waits for its tick
    for (const std::string& merchant : merchants) {
      if (!emit_event_json(service.store(),
                           {.merchant_id = merchant, .type = "transfer.confirmed", .object_type = "transfer",
                            .object_id = "tr_bench"},
                           R"({"amount":150000,"state":"confirmed"})")) {
        return state.SkipWithError("emit failed");
      }
    }
    ++rounds;
    clock.advance(kEventStreamTick);  // the first poll after the emission
    for (auto& reader : readers) {
      if (!reader->read_events(rounds)) return state.SkipWithError("a stream ended");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMerchants);
  (*server)->stop();
}
// 100 rounds of one event per merchant: 2,000 events to 200 streams.
BENCHMARK(BM_MerchantEventStreams)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
