// Two small readers of the companion's vault routes. The payment URI: its query, decoded as an HTML
// form, gives back the trimmed amount and label, and holds no byte outside the form alphabet. The
// second-factor code: a code matches only when it is six digits once trimmed and the secret decodes,
// and the code of the secret's own step always matches.
// Input: one selector byte; then address, amount and label as short parts, or secret and code as
// short parts followed by 4 bytes of time.

#include <string>

#include "common/base32.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "primitives/totp.h"
#include "tarvel/companion/second_factor.h"
#include "tarvel/companion/vault_routes.h"

namespace {

namespace companion = tarvel::companion;

// The value of one form member, decoded: "+" a blank, %XX its byte.
std::string form_decoded(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%') {
      FUZZ_CHECK(i + 2 < value.size());
      out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

void check_payment_uri(tarvel::fuzz::FuzzInput& input) {
  const std::string_view address = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::string_view amount = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::string_view label = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::string uri = companion::payment_uri(address, amount, label);
  const std::string prefix = "tarvel:" + std::string(address);
  FUZZ_CHECK(uri.starts_with(prefix));
  std::string_view query = std::string_view(uri).substr(prefix.size());
  std::string got_amount, got_label;
  if (!query.empty()) {
    FUZZ_CHECK(query[0] == '?');
    query.remove_prefix(1);
    for (const char c : query) {
      FUZZ_CHECK(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%=&").find(c) !=
                 std::string_view::npos);
    }
    while (!query.empty()) {
      const std::string_view member = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), member.size() + 1));
      const std::size_t equals = member.find('=');
      FUZZ_CHECK(equals != std::string_view::npos);
      const std::string value = form_decoded(member.substr(equals + 1));
      if (member.substr(0, equals) == "amount") {
        FUZZ_CHECK(got_label.empty());  // keys in order
        got_amount = value;
      } else {
        FUZZ_CHECK(member.substr(0, equals) == "label");
        got_label = value;
      }
    }
  }
  FUZZ_CHECK(got_amount == common::trim_space(amount));
  FUZZ_CHECK(got_label == common::trim_space(label));
}

void check_code(tarvel::fuzz::FuzzInput& input) {
  const std::string_view secret = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::string_view code = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::int64_t high = input.u16();
  const std::int64_t now = high << 16 | input.u16();
  const std::string_view trimmed = common::trim_space(code);
  const bool six_digits = trimmed.size() == 6 && trimmed.find_first_not_of("0123456789") == std::string_view::npos;
  if (companion::vault_code_matches(secret, code, now)) FUZZ_CHECK(six_digits);

  std::string upper(common::trim_space(secret));
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  const auto key = common::Base32::raw_standard().decode(upper);
  if (key && !key->empty()) {
    FUZZ_CHECK(companion::vault_code_matches(secret, primitives::hotp(*key, primitives::totp_step(now)), now));
  } else {
    FUZZ_CHECK(!companion::vault_code_matches(secret, code, now));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  if (input.u8() % 2 == 0) {
    check_payment_uri(input);
  } else {
    check_code(input);
  }
  return 0;
}
