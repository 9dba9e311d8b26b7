// Hellos as the gateway reads them (the first four bytes give the expected magic): an accepted
// hello is written again to the bytes it was read from, up to its address, and reads back the same.

#include "fuzz/fuzz.h"
#include "tarvel/relay/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  tarvel::fuzz::FuzzInput input(data, size);
  const auto magic_bytes = input.take(4);
  const std::uint32_t magic = magic_bytes.size() == 4 ? common::load_le32(magic_bytes.data()) : 0;
  const auto payload = input.rest();
  const auto hello = check_hello(payload, magic);
  (void)check_pow(hello ? hello->unix_time : size, {}, static_cast<std::uint8_t>(size), {});
  if (!hello) return 0;
  FUZZ_CHECK(hello->magic == magic && hello->scheme == kSchemeDilithium2);
  FUZZ_CHECK(node_id_from_pub(hello->public_key) == hello->node_id);

  const common::Bytes written = serialize_hello(*hello);
  const std::size_t signed_part = kHelloFixedBytes + hello->public_key.size() + hello->signature.size();
  FUZZ_CHECK(written.size() >= signed_part && payload.size() >= signed_part);
  FUZZ_CHECK(std::equal(written.begin(), written.begin() + std::ptrdiff_t(signed_part), payload.begin()));
  const auto again = check_hello(written, magic);
  FUZZ_CHECK(again && again->caps == hello->caps && again->addr == hello->addr && again->nonce == hello->nonce);
  return 0;
}
