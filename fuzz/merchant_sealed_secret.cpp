// Opening the merchant store's sealed secrets (the first byte picks the second-factor or the
// webhook kind, the rest is the stored text): a text without the kind's prefix is plain and comes
// back trimmed, with or without a key; without a key a prefixed text is refused; whatever opens
// seals again to a value that opens to the same secret; and sealing the input and opening it gives
// the trimmed input back.

#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/sealing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  static const DataKey key = [] {
    DataKey k;
    if (!k.set("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f", PassPhrase::refused)) std::abort();
    return k;
  }();
  static const DataKey none;
  tarvel::fuzz::FuzzInput input(data, size);
  const SealedKind& kind = input.flag() ? kSealedWebhookSecret : kSealedTwoFASecret;
  const std::string_view stored = tarvel::fuzz::FuzzInput::text(input.rest());
  const std::string_view trimmed = common::trim_space(stored);
  const bool prefixed = trimmed.starts_with(kind.prefix);

  const auto without_key = none.open(kind, stored);
  FUZZ_CHECK(without_key.has_value() == !prefixed);
  const auto opened = key.open(kind, stored);
  if (!prefixed) {
    FUZZ_CHECK(opened.has_value() && opened->view() == trimmed);
    FUZZ_CHECK(without_key->view() == trimmed);
  }
  if (opened && prefixed) {
    // A sealed secret's plaintext is any bytes; trimming and sealing it again must round-trip
    // unless it itself looks sealed.
    const std::string_view secret = common::trim_space(opened->view());
    if (!secret.starts_with(kind.prefix)) {
      const auto resealed = key.seal(kind, secret);
      FUZZ_CHECK(resealed.has_value());
      const auto reopened = key.open(kind, *resealed);
      FUZZ_CHECK(reopened.has_value() && reopened->view() == secret);
    }
  }
  if (!prefixed) {
    const auto sealed = key.seal(kind, stored);
    FUZZ_CHECK(sealed.has_value());
    FUZZ_CHECK(trimmed.empty() ? sealed->empty() : sealed->starts_with(kind.prefix));
    const auto round = key.open(kind, *sealed);
    FUZZ_CHECK(round.has_value() && round->view() == trimmed);
  }
  return 0;
}
