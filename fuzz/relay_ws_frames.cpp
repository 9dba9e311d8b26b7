// WebSocket frames as the relay reads them (the first byte picks the side and the limit, the rest
// is the byte stream): no payload read is over the limit, and every payload written again by
// either side reads back unchanged.

#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/websocket.h"

namespace {

// Masks need not be random here; a fixed source keeps runs reproducible.
class FixedRandom final : public common::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++ * 37);
  }

 private:
  std::uint8_t next_ = 1;
};

common::Bytes round_trip(common::ByteSpan payload, bool writer_is_client, std::size_t limit) {
  FixedRandom random;
  auto sink = std::make_unique<common::testing::MemoryConn>(common::Bytes{});
  auto* written = sink.get();
  tarvel::relay::WSConn writer(std::move(sink), writer_is_client, random);
  FUZZ_CHECK(writer.write_binary(payload).has_value());
  tarvel::relay::WSConn reader(std::make_unique<common::testing::MemoryConn>(written->written(), 7), !writer_is_client);
  auto again = reader.read_binary(limit);
  FUZZ_CHECK(again.has_value());
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t setup = input.u8();
  const bool is_client = (setup & 1) != 0;
  const std::size_t limit = (setup & 2) != 0 ? tarvel::relay::kMaxWebSocketPayload : 300;
  const std::size_t piece = 1 + (setup >> 2);
  const auto stream = input.rest();
  tarvel::relay::WSConn ws(std::make_unique<common::testing::MemoryConn>(common::Bytes(stream.begin(), stream.end()), piece),
                           is_client);
  for (;;) {
    auto payload = ws.read_binary(limit);
    if (!payload) break;
    FUZZ_CHECK(payload->size() <= limit);
    FUZZ_CHECK(round_trip(*payload, true, limit) == *payload);
    FUZZ_CHECK(round_trip(*payload, false, limit) == *payload);
  }
  FUZZ_CHECK(ws.bytes_read() <= stream.size());
  return 0;
}
