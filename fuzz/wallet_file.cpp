// `ringwallet.json` as read from disk: any bytes give a configuration or an error, never a crash.
// A file that loads is written again and must load to the same public fields and secrets. No
// passphrase is given, so a file naming a key derivation is refused before any scrypt runs.

#include <filesystem>

#include "common/temp_dir_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/keys/wallet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wallet;
  static const common::testing::TempDir dir;
  const auto path = dir.path() / kWalletFileName;
  auto config = decode_ring_wallet(path, tarvel::fuzz::FuzzInput::text({data, size}));
  if (!config) return 0;
  if (config->protection) return 0;  // sealed values open only under a key the fuzzer cannot know
  // A plain file: its next save seals it under the directory's key file.
  if (!save_ring_wallet(path, &*config)) return 0;
  auto again = load_ring_wallet(path);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->address == config->address && again->pqc_pub_hex == config->pqc_pub_hex &&
             again->mlkem_pub_hex == config->mlkem_pub_hex && again->db_path == config->db_path);
  FUZZ_CHECK(secret_text(again->mnemonic) == secret_text(config->mnemonic));
  FUZZ_CHECK(secret_text(again->pqc_priv_hex) == secret_text(config->pqc_priv_hex));
  FUZZ_CHECK(secret_text(again->mlkem_priv_hex) == secret_text(config->mlkem_priv_hex));
  std::filesystem::remove(path);
  return 0;
}
