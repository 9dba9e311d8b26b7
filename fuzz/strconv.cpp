// Go number and boolean parsing. The first byte picks the base (0, or 2..36) and the bit size;
// a parsed integer lies in its bit size and its decimal text parses back to it; a parsed float
// prints (shortest form, each style) to a text that parses back to the same value.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/strconv.h"
#include "fuzz/fuzz.h"

namespace {

void check_float_text(double value, char style) {
  const auto again = common::parse_float(common::format_float(value, style));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(std::isnan(value) ? std::isnan(*again) : *again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const int base = selector % 36 == 0 ? 0 : selector % 36 + 1;  // 0 (prefix picks), 2..36
  const int bits = 8 << (selector >> 6);                       // 8, 16, 32, 64
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());

  if (const auto value = common::parse_int(text, base, bits)) {
    const std::int64_t limit = bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t(1) << (bits - 1)) - 1;
    FUZZ_CHECK(*value <= limit && *value >= -limit - 1);
    FUZZ_CHECK(tarvel::fuzz::holds(common::parse_int(fmt::format("{}", *value), 10, bits), *value));
  }
  if (const auto value = common::parse_uint(text, base, bits)) {
    FUZZ_CHECK(bits == 64 || *value < (std::uint64_t(1) << bits));
    FUZZ_CHECK(tarvel::fuzz::holds(common::parse_uint(fmt::format("{}", *value), 10, bits), *value));
  }
  if (const auto value = common::parse_float(text)) {
    check_float_text(*value, 'g');
    check_float_text(*value, 'e');
    check_float_text(*value, 'f');
  }
  if (const auto value = common::parse_bool(text)) {
    FUZZ_CHECK(tarvel::fuzz::holds(common::parse_bool(common::format_bool(*value)), *value));
  }
  return 0;
}
