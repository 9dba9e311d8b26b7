// Handshake messages of the end-to-end channel, read in pieces: a message read is exactly the
// bytes it came from, every field within its bound, and its key that of the expected sender.

#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.u8();
  NodeId expected{};
  const auto id = input.take(expected.size());
  std::copy(id.begin(), id.end(), expected.begin());
  const auto bytes = input.rest();
  common::testing::MemoryConn conn(common::Bytes(bytes.begin(), bytes.end()), piece);
  const ChannelContext context = channel_context(0xF4D2A9C1, expected, expected);
  const auto message = read_relay_e2e_message(conn, kE2ETag, context, expected);
  if (!message) return 0;
  FUZZ_CHECK(message->raw.size() <= bytes.size() && std::equal(message->raw.begin(), message->raw.end(), bytes.begin()));
  FUZZ_CHECK(node_id_from_pub(message->identity_key) == expected);
  FUZZ_CHECK(message->kem_public_key.size() <= 2'048 && message->kem_ciphertext.size() <= 2'048);
  return 0;
}
