// Base64 in its four alphabets (the first byte picks one): a decoded text re-encodes to a text of
// the same length once line breaks are dropped and decodes again to the same bytes; decode and
// decode_into agree.

#include <algorithm>
#include <array>
#include <string>

#include "common/base64.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  static const std::array<const common::Base64*, 4> kEncodings = {
      &common::Base64::standard(), &common::Base64::url(), &common::Base64::raw_standard(),
      &common::Base64::raw_url()};
  const common::Base64& encoding = *kEncodings[input.u8() % kEncodings.size()];
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());

  const auto decoded = encoding.decode(text);
  common::Bytes buffer(common::Base64::max_decoded_size(text.size()));
  const auto written = encoding.decode_into(text, buffer);
  FUZZ_CHECK(written.has_value() == decoded.has_value());
  if (!decoded) return 0;
  FUZZ_CHECK(*written == decoded->size());
  FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), buffer.begin()));

  std::string without_breaks(text);
  std::erase_if(without_breaks, [](char c) { return c == '\n' || c == '\r'; });
  const std::string again = encoding.encode(*decoded);
  FUZZ_CHECK(again.size() == without_breaks.size());
  FUZZ_CHECK(tarvel::fuzz::holds(encoding.decode(again), *decoded));
  return 0;
}
