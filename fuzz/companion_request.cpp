// The companion's request records read from a body, both ways a body is read: as the first value
// of a stream (the HTTP routes, which ignore what follows) and as one whole text (the build
// children). Where both read a text they agree; what follows the first value changes nothing;
// and no failure quotes the body, beyond naming an offset.
// Input: one byte selecting the record, then the body.

#include <regex>
#include <string>

#include "common/json_view.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/requests.h"

namespace {

namespace companion = tarvel::companion;
namespace json_view = common::json_view;

// The texts a failure may have: the stream's own, or a type mismatch that names kinds and types
// but no value.
bool names_no_input(const std::string& message) {
  static const std::regex kAllowed(
      R"(EOF|unexpected EOF|exceeded max depth|invalid character at offset [0-9]+ [ -~]*|)"
      R"(json: cannot unmarshal (string|number|bool|array|object) into Go value of type [a-zA-Z0-9]+)");
  return std::regex_match(message, kAllowed);
}

template <typename Record>
void check(std::string_view body) {
  Record streamed;
  const auto status = companion::decode_client_json(body, streamed);
  if (!status) FUZZ_CHECK(names_no_input(status.error().message()));

  // As one whole text: the same outcome wherever the text is exactly one value.
  if (const auto whole = json_view::parse(body)) {
    const auto first = json_view::read_first(body);
    FUZZ_CHECK(first.has_value() && first->text == whole->text);
    Record parsed;
    const auto bound = json_view::decode(*whole, parsed);
    FUZZ_CHECK(bound.has_value() == status.has_value());
  }

  // Whatever follows the first value is never read.
  if (const auto first = json_view::read_first(body)) {
    const std::string followed = std::string(first->text) + "\x01 junk";
    Record again;
    const auto status_again = companion::decode_client_json(followed, again);
    FUZZ_CHECK(status_again.has_value() == status.has_value());
    if (!status) FUZZ_CHECK(status_again.error().message() == status.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const std::string_view body = tarvel::fuzz::FuzzInput::text(input.rest());
  switch (selector % 3) {
    case 0: check<companion::DeriveAddressRequest>(body); break;
    case 1: check<companion::ClientScanRequest>(body); break;
    default: check<companion::ClientOutputRecord>(body); break;
  }
  return 0;
}
