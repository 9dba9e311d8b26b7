// The merchant service's data encryption key from its text: every accepted key has 32 bytes and
// is what its form says (the hex digits, the base64 bytes, or the SHA-256 of a pass phrase of at
// least 32 bytes); production, which refuses pass phrases, accepts exactly the hex and base64 forms
// and reads them alike.

#include <algorithm>

#include "common/base64.h"
#include "common/hex.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "primitives/digest.h"
#include "tarvel/merchant/sealing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  const std::string_view text = tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size));
  const std::string_view trimmed = common::trim_space(text);
  const auto anywhere = normalize_data_encryption_key(text, PassPhrase::accepted);
  const auto production = normalize_data_encryption_key(text, PassPhrase::refused);

  if (anywhere) {
    FUZZ_CHECK(anywhere->key.size() == 32);
    common::Bytes expected;
    switch (anywhere->form) {
      case KeyTextForm::hex:
        expected = common::from_hex(trimmed).value_or(common::Bytes());
        break;
      case KeyTextForm::base64:
        expected = common::Base64::standard().decode(trimmed).value_or(common::Bytes());
        break;
      case KeyTextForm::pass_phrase: {
        FUZZ_CHECK(trimmed.size() >= 32);
        const auto digest = primitives::sha256(common::as_bytes(trimmed));
        expected.assign(digest.begin(), digest.end());
        break;
      }
    }
    FUZZ_CHECK(std::ranges::equal(anywhere->key.span(), expected));
  } else {
    FUZZ_CHECK(!production.has_value());
  }
  FUZZ_CHECK(production.has_value() == (anywhere && anywhere->form != KeyTextForm::pass_phrase));
  if (production) FUZZ_CHECK(std::ranges::equal(production->key.span(), anywhere->key.span()));
  return 0;
}
