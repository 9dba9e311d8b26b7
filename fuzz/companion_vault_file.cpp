// The companion's vault file reader. A text it accepts writes back to a text that reads as the same
// record and writes the same again; tidying the wallet list twice changes nothing the second time,
// and leaves no wallet without an address or with a repeated one.

#include <set>
#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/vault_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace companion = tarvel::companion;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  auto vault = companion::parse_vault_file(text);
  if (!vault) return 0;
  const std::string written = companion::vault_file_text(*vault);
  auto again = companion::parse_vault_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(companion::vault_file_text(*again) == written);
  FUZZ_CHECK(again->wallets == vault->wallets);

  const std::vector<companion::VaultWallet> tidied = companion::tidy_vault_wallets(*vault);
  std::set<std::string, std::less<>> addresses;
  for (const companion::VaultWallet& wallet : tidied) {
    FUZZ_CHECK(!wallet.address.empty() && wallet.address == common::trim_space(wallet.address));
    FUZZ_CHECK(addresses.insert(wallet.address).second);
  }
  FUZZ_CHECK(companion::tidy_vault_wallets(*vault) == tidied);
  return 0;
}
