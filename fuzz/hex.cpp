// Hex text: a decoded text re-encodes to itself in lower case, and a refused text leaves the
// caller's fixed buffer untouched.

#include <algorithm>
#include <cctype>
#include <string>

#include "common/hex.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const auto decoded = common::from_hex(text);
  if (decoded) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    FUZZ_CHECK(common::to_hex(*decoded) == lower);
  }

  common::Bytes buffer(text.size() / 2, 0xA5);
  const auto status = common::from_hex_into(text, buffer);
  FUZZ_CHECK(status.has_value() == decoded.has_value());
  if (status) {
    FUZZ_CHECK(buffer == *decoded);
  } else {
    FUZZ_CHECK(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xA5; }));
  }
  return 0;
}
