#pragma once
// Secrets at rest. The secret fields of `ringwallet.json` (pqc_priv_hex, mlkem_priv_hex, mnemonic)
// and the spending-material columns of the wallet database are sealed with ChaCha20-Poly1305 under
// the wallet's protecting key, each value as "enc:v1:" + base64(nonce ‖ ciphertext ‖ tag) with a
// fresh random 12-byte nonce and, as associated data,
//   "tarvel-ringwallet-secret-v1" 0x00 field-name 0x00 wallet-address
// so that a sealed value cannot be moved to another field or another wallet unnoticed.
//
// The protecting key comes from one of two places:
//  - a passphrase given by the caller: scrypt(passphrase, salt, N, r, p) with the salt and the cost
//    kept in the wallet file (the record `PassphraseKdf`);
//  - otherwise the 32 random bytes of `ringwallet.key` (mode 0600) beside the wallet file, created
//    with the wallet and never re-created for a wallet whose values are sealed.
//
// A SecretProtection is immutable after construction and may be shared between threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "primitives/kdf.h"

namespace tarvel::wallet {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The cause inside the error of a wallet whose key file is gone; a sentinel.
inline constexpr common::Sentinel kMissingKeyFileError{"wallet key file missing"};
inline constexpr std::string_view kKeyFileName = "ringwallet.key";
inline constexpr std::size_t kProtectingKeyBytes = 32;
inline constexpr std::size_t kPassphraseSaltBytes = 16;
// About 32 MiB and a tenth of a second: paid once per wallet operation.
inline constexpr primitives::ScryptCost kDefaultScryptCost{std::uint64_t{1} << 15, 8, 1};

// How a passphrase becomes the protecting key; stored in the wallet file.
struct PassphraseKdf {
  common::Bytes salt;
  primitives::ScryptCost cost;
};

// True when `value` is in sealed form (begins with "enc:v1:").
bool is_sealed(common::ByteSpan value);
inline bool is_sealed(std::string_view value) { return is_sealed(common::as_bytes(value)); }

// The length of the sealed form of a value of `plain_size` bytes.
std::size_t sealed_size(std::size_t plain_size);

class SecretProtection {
 public:
  // The key of a key file.
  explicit SecretProtection(std::span<const std::uint8_t, kProtectingKeyBytes> key);

  // scrypt of `passphrase` under `kdf`. Errors: "wallet passphrase salt must be 16 to 64 bytes", the
  // cost check of primitives::scrypt (a file cannot make the reader allocate without bound).
  [[nodiscard]] static common::Result<SecretProtection> from_passphrase(common::ByteSpan passphrase,
                                                                        PassphraseKdf kdf);

  // The scrypt record when the key comes from a passphrase.
  const std::optional<PassphraseKdf>& passphrase_kdf() const { return kdf_; }

  // The sealed text of `plaintext` for `field` of the wallet at `address`.
  std::string seal(std::string_view field, std::string_view address, common::ByteSpan plaintext,
                   common::RandomSource& random) const;

  // The plaintext of a sealed value. Errors: "wallet secret <field>: bad sealed encoding" (prefix,
  // base64 or length), "wallet secret <field> does not open: wrong passphrase or key file, or a
  // damaged value".
  [[nodiscard]] common::Result<common::SecretBytes> open(std::string_view field, std::string_view address,
                                                         common::ByteSpan sealed) const;

 private:
  common::Wiped<std::array<std::uint8_t, kProtectingKeyBytes>> key_;
  std::optional<PassphraseKdf> kdf_;
};

// A fresh salt from `random` and scrypt of `passphrase` under `cost`.
[[nodiscard]] common::Result<SecretProtection> protection_from_new_passphrase(common::ByteSpan passphrase,
                                                                              const primitives::ScryptCost& cost,
                                                                              common::RandomSource& random);

// The protection of the key file in `dir`. Errors: "wallet key file <path> is missing; the wallet's
// secrets cannot be opened without it" (wrapping kMissingKeyFileError), "wallet key file <path>
// must hold 32 bytes", read errors.
[[nodiscard]] common::Result<SecretProtection> read_key_file(const std::filesystem::path& dir);

// The key file of `dir`, created (32 bytes of `random`, mode 0600) when there is none. Of several
// processes creating it at once, all end up with the one that was written first.
[[nodiscard]] common::Result<SecretProtection> read_or_create_key_file(const std::filesystem::path& dir,
                                                                       common::RandomSource& random);

}  // namespace tarvel::wallet
