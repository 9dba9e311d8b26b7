// Multiplexer frames, each carried by one WebSocket frame (the input is cut into frames: type,
// stream id, a length field that may lie, payload) under small bounds: a session reads them all
// until the input ends, every stream it hands out has an id the frames named, and the end wakes
// every reader and the control wait.

#include "common/clock.h"
#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  tarvel::fuzz::FuzzInput input(data, size);
  const bool is_client = input.flag();
  common::ByteWriter stream;
  while (const auto payload_size = input.u8()) {
    const std::uint8_t type = input.u8();
    const std::uint32_t id = input.u8() % 8;
    const auto payload = input.take(payload_size);
    const std::uint32_t claimed = (type & 0x80) != 0 ? input.u8() : static_cast<std::uint32_t>(payload.size());
    common::ByteWriter frame;
    frame.u8(type & 0x7f).u32le(id).u32le(claimed).bytes(payload);
    stream.u8(0x80 | kOpcodeBinary).u8(static_cast<std::uint8_t>(frame.size() < 126 ? frame.size() : 126));
    if (frame.size() >= 126) stream.u16be(static_cast<std::uint16_t>(frame.size()));
    stream.bytes(frame.view());
  }
  stream.bytes(input.rest());  // whatever is left arrives as raw WebSocket bytes

  SessionLimits limits;
  limits.max_unread_per_stream = 512;
  limits.max_unread_per_session = 1024;
  limits.max_streams = 4;
  common::FakeClock clock;  // never advanced: only the session's end ends the control wait
  auto ws = std::make_unique<WSConn>(std::make_unique<common::testing::MemoryConn>(stream.take(), 64, false), is_client);
  auto session = Session::create(std::move(ws), is_client, clock, limits);
  auto hello = session->expect_control(kFrameHello);
  FUZZ_CHECK(hello.has_value());
  session->begin_reading();
  while (auto accepted = session->accept()) {
    FUZZ_CHECK((*accepted)->id() != 0 && (*accepted)->id() < 8);
    common::Bytes buffer(4096);
    while ((*accepted)->read_some(buffer)) {
    }
  }
  auto payload = hello->wait(std::chrono::hours(1));
  FUZZ_CHECK(payload || payload.error().is(kSessionClosedError));
  FUZZ_CHECK(session->ended());
  session->close();
  return 0;
}
