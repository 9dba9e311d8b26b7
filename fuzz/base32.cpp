// Base32, padded or raw (the first byte picks): a decoded text re-encodes to a text of the same
// length once line breaks are dropped and decodes again to the same bytes.

#include <string>

#include "common/base32.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const common::Base32& encoding = input.flag() ? common::Base32::standard() : common::Base32::raw_standard();
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());

  const auto decoded = encoding.decode(text);
  if (!decoded) return 0;
  std::string without_breaks(text);
  std::erase_if(without_breaks, [](char c) { return c == '\n' || c == '\r'; });
  const std::string again = encoding.encode(*decoded);
  FUZZ_CHECK(again.size() == without_breaks.size());
  FUZZ_CHECK(tarvel::fuzz::holds(encoding.decode(again), *decoded));
  return 0;
}
