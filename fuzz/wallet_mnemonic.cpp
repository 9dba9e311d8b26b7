// Mnemonic text typed by a user: a decoded text gives entropy whose canonical words decode to the
// same entropy again.

#include "fuzz/fuzz.h"
#include "tarvel/wallet/keys/mnemonic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wallet;
  auto entropy = mnemonic_to_entropy(tarvel::fuzz::FuzzInput::text({data, size}));
  if (!entropy) return 0;
  auto words = entropy_to_mnemonic(*entropy);
  FUZZ_CHECK(words.has_value());
  auto again = mnemonic_to_entropy(secret_text(*words));
  FUZZ_CHECK(again.has_value() && *again == *entropy);
  return 0;
}
