// The Range header and HTTP dates of downloads. Every range a header yields lies inside the
// content and is not empty; a refused header is one of the two range errors; a date that parses
// prints as a date that parses back to the same second.

#include <string>

#include "common/http_content.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::uint64_t content_size = input.u16();
  const std::string_view date = FuzzInput::text(input.short_part());
  const std::string_view header = FuzzInput::text(input.rest());

  auto ranges = common::http::parse_range(header, content_size);
  if (ranges) {
    for (const auto& r : *ranges) {
      FUZZ_CHECK(r.length > 0);
      FUZZ_CHECK(r.start < content_size && r.length <= content_size - r.start);
    }
  } else {
    FUZZ_CHECK(ranges.error().is(common::http::kInvalidRangeError) ||
               ranges.error().is(common::http::kRangeNotSatisfiableError));
  }

  if (auto parsed = common::http::parse_http_date(date)) {
    auto again = common::http::parse_http_date(common::http::format_http_date(*parsed));
    FUZZ_CHECK(again.has_value() && again->unix_seconds() == parsed->unix_seconds());
  }
  return 0;
}
