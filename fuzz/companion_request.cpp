// The companion's request records read from a body, both ways a body is read: as the first value
// of a stream (the HTTP routes, which ignore what follows) and as one whole text (the build
// children). Where both read a text they agree; what follows the first value changes nothing;
// and no failure quotes the body, beyond naming an offset. Every output record a scan or transfer
// request binds then goes through the conversion to wire form, which either names the first member
// that is not hex of the right length or gives back exactly the bytes that each member spells.
// Input: one byte selecting the record, then the body.

#include <regex>
#include <string>

#include "common/json_view.h"
#include "common/hex.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/output_records.h"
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

// The bytes a hex member spells, trimmed and read in either case, when it spells `size` of them
// (any number for 0); nullopt otherwise. Written apart from the converter, digit by digit.
std::optional<common::Bytes> spelled(std::string_view text, std::size_t size) {
  text = common::trim_space(text);
  if (text.size() % 2 != 0 || (size != 0 && text.size() != 2 * size)) return std::nullopt;
  common::Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = common::to_lower(text.substr(i, 2));
    if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    bytes.push_back(std::uint8_t(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

void check_conversion(const companion::ClientOutputRecord& record) {
  const auto wire = companion::to_wire_output(record);
  const auto txid = spelled(record.txid, 32), one_time_pub = spelled(record.one_time_pub, 32);
  const auto commitment = spelled(record.commitment, 32), note = spelled(record.ecdh_info, 0);
  const char* first_fault = !txid           ? "bad txid"
                            : !one_time_pub ? "bad one_time_pub"
                            : !commitment   ? "bad commitment"
                            : !note         ? "bad ecdh_info"
                                            : nullptr;
  if (first_fault != nullptr) {
    FUZZ_CHECK(!wire && wire.error().message() == first_fault);
    return;
  }
  FUZZ_CHECK(wire.has_value());
  FUZZ_CHECK(common::Bytes(wire->txid.begin(), wire->txid.end()) == *txid);
  FUZZ_CHECK(common::Bytes(wire->output.one_time_pub.begin(), wire->output.one_time_pub.end()) == *one_time_pub);
  FUZZ_CHECK(common::Bytes(wire->output.commitment.begin(), wire->output.commitment.end()) == *commitment);
  FUZZ_CHECK(wire->output.ecdh_info == *note);
}

void check_conversions(const companion::ClientOutputRecord& record) { check_conversion(record); }
void check_conversions(const companion::ClientScanRequest& request) {
  for (const auto& record : request.outputs) check_conversion(record);
}
void check_conversions(const companion::ClientTransferRequest& request) { check_conversions(request.scan); }
template <typename Record>
void check_conversions(const Record&) {}

template <typename Record>
void check(std::string_view body) {
  Record streamed;
  const auto status = companion::decode_client_json(body, streamed);
  if (!status) FUZZ_CHECK(names_no_input(status.error().message()));
  check_conversions(streamed);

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
  switch (selector % 5) {
    case 0: check<companion::DeriveAddressRequest>(body); break;
    case 1: check<companion::ClientScanRequest>(body); break;
    case 2: check<companion::ClientOutputRecord>(body); break;
    case 3: check<companion::ClientTransferRequest>(body); break;
    default: check<companion::CreateWalletRequest>(body); break;
  }
  return 0;
}
