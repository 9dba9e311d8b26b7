// Peer frames: the first four bytes are the reader's cap, the rest is the stream. An accepted frame
// written again is exactly the bytes it was read from; a frame over its cap is refused after the
// 24-byte header, before any payload byte; the payload buffer never outgrows what arrived by more
// than it grows by with one read chunk. The buffered reader reads the same frames from the whole
// stream, and ends it with the same error, as the plain reader called frame after frame.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"

namespace {

using namespace tarvel::p2p;

void agree_buffered(common::ByteSpan stream, std::uint32_t cap, const PayloadCapFn& per_command) {
  const PayloadCapFn& cap_for = cap % 2 == 0 ? per_command : PayloadCapFn{};
  const common::Bytes bytes(stream.begin(), stream.end());
  testing::ScriptedConn plain_conn(bytes, /*chunk=*/1000);
  testing::ScriptedConn buffered_conn(bytes, /*chunk=*/cap % 4096 + 1);
  FrameReader buffered(buffered_conn);
  for (;;) {
    const auto one = read_frame_capped(plain_conn, cap, cap_for);
    const auto other = buffered.read(cap, cap_for);
    FUZZ_CHECK(one.has_value() == other.has_value());
    if (!one) {
      FUZZ_CHECK(one.error().message() == other.error().message());
      return;
    }
    FUZZ_CHECK(one->magic == other->magic && one->command == other->command && one->payload == other->payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint32_t cap = std::uint32_t(input.u16()) | std::uint32_t(input.u16()) << 16;
  const common::ByteSpan stream = input.rest();

  testing::ScriptedConn conn(common::Bytes(stream.begin(), stream.end()), /*chunk=*/1000);
  const PayloadCapFn per_command = [](std::string_view command) { return max_payload_for_cmd(nullptr, command); };
  agree_buffered(stream, cap, per_command);
  const auto frame = read_frame_capped(conn, cap, cap % 2 == 0 ? per_command : PayloadCapFn{});
  if (!frame) {
    if (frame.error().is(kPayloadTooLargeError)) FUZZ_CHECK(conn.consumed() == kFrameHeaderSize);
    return 0;
  }
  FUZZ_CHECK(conn.consumed() == kFrameHeaderSize + frame->payload.size());
  FUZZ_CHECK(frame->payload.capacity() <= 2 * frame->payload.size() + (1 << 20));

  testing::ScriptedConn again;
  FUZZ_CHECK(write_frame(again, frame->magic, frame->command_text(), frame->payload).has_value());
  const common::Bytes written = again.written();
  FUZZ_CHECK(std::ranges::equal(written, stream.first(conn.consumed())));
  return 0;
}
