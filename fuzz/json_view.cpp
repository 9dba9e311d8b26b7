// The JSON reader of requests and answers: it accepts exactly what Boost.JSON accepts (where both
// apply: valid UTF-8, shallow nesting, no escaped surrogates, exponents it can hold), every value it accepts can be walked member by member, and
// writing an accepted value compacted is a fixed point of reading and writing.

#include <string>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "fuzz/fuzz.h"

namespace {

namespace json_view = common::json_view;

// Walks every member and element; returns the nesting depth.
std::size_t walk(json_view::Value value) {
  std::size_t deepest = 0;
  if (value.kind == json_view::Kind::object) {
    for (const auto& [key, member] : json_view::members(value)) deepest = std::max(deepest, walk(member));
    return deepest + 1;
  }
  if (value.kind == json_view::Kind::array) {
    for (const auto& element : json_view::elements(value)) deepest = std::max(deepest, walk(element));
    return deepest + 1;
  }
  if (value.kind == json_view::Kind::string) {
    std::string scratch;
    FUZZ_CHECK(common::is_valid_utf8(json_view::string_view_of(value, scratch)));
  }
  return 0;
}

std::string compact(std::string_view text) {
  common::JsonWriter writer;
  writer.raw(text);
  return writer.finish().value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size));
  const auto value = json_view::parse(text);
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  if (!value) {
    // Refused by this reader: Boost.JSON refuses it too, unless it is only too deep for this one.
    FUZZ_CHECK(ec.failed() || value.error().message() == "exceeded max depth");
    return 0;
  }
  const std::size_t depth = walk(*value);
  // Boost.JSON also refuses escaped lone surrogates, which Go reads as U+FFFD, and exponents
  // beyond its range, which JSON's grammar allows.
  const bool surrogate_escape = text.find("\\ud") != text.npos || text.find("\\uD") != text.npos;
  if (common::is_valid_utf8(text) && depth < 32 && !surrogate_escape) {
    FUZZ_CHECK(!ec.failed() || ec == boost::json::error::exponent_overflow);
  }
  const std::string once = compact(value->text);
  const auto again = json_view::parse(once);
  FUZZ_CHECK(again.has_value() && again->kind == value->kind);
  FUZZ_CHECK(compact(once) == once);
  return 0;
}
