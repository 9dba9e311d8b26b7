// Bech32: an accepted text is, lower-cased, exactly what the encoder writes for its parts; and
// regrouping accepted 5-bit data to 8 bits and back restores it.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/protocol/addr/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::addr;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const auto decoded = decode_bech32(text);
  if (!decoded) return 0;
  FUZZ_CHECK(encode_bech32(decoded->hrp, decoded->data) == common::to_lower(text));

  const auto bytes = convert_bits(decoded->data, 5, 8, false);
  if (bytes) FUZZ_CHECK(convert_bits(*bytes, 8, 5, true) == decoded->data);
  return 0;
}
