/*
 * Seals and opens single wallet values under one 32-byte key, and obtains that key from a
 * passphrase or from a key file. Both sources end in a SecretProtection; only the passphrase route
 * fills its scrypt record, which must be stored with the wallet to derive the same key again. seal
 * and open mirror each other: nonce, ciphertext and tag are framed in that order, and both rebuild
 * the associated data from the field and address given by the caller.
 */
#include "tarvel/wallet/keys/protection.h"

#include <algorithm>
#include <cstdlib>

#include "common/base64.h"
#include "common/files.h"
#include "primitives/aead.h"

namespace tarvel::wallet {
namespace {

// Part of the associated data of every sealed value: with a different label, values sealed earlier
// no longer open.
constexpr std::string_view kAadLabel = "tarvel-ringwallet-secret-v1";
constexpr std::size_t kMinSaltBytes = 16;
constexpr std::size_t kMaxSaltBytes = 64;

common::Bytes associated_data(std::string_view field, std::string_view address) {
  common::ByteWriter aad(kAadLabel.size() + field.size() + address.size() + 2);
  // The zero bytes mark where each part ends, so field "ab" with address "c" and field "a" with
  // address "bc" give different data. They are the 2 in the reserved size.
  aad.text(kAadLabel).u8(0).text(field).u8(0).text(address);
  return aad.take();
}

std::filesystem::path key_file_path(const std::filesystem::path& dir) { return dir / kKeyFileName; }

}  // namespace

bool is_sealed(common::ByteSpan value) {
  return value.size() >= kSealedPrefix.size() &&
         std::equal(kSealedPrefix.begin(), kSealedPrefix.end(), value.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::size_t sealed_size(std::size_t plain_size) {
  // A 32-byte value is framed as 12 + 32 + 16 = 60 bytes, which is 80 base64 characters, or 87
  // with the prefix.
  const std::size_t framed = primitives::kAeadNonceSize + plain_size + primitives::kAeadTagSize;
  return kSealedPrefix.size() + (framed + 2) / 3 * 4;  // padded base64
}

SecretProtection::SecretProtection(std::span<const std::uint8_t, kProtectingKeyBytes> key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

common::Result<SecretProtection> SecretProtection::from_passphrase(common::ByteSpan passphrase, PassphraseKdf kdf) {
  if (kdf.salt.size() < kMinSaltBytes || kdf.salt.size() > kMaxSaltBytes) {
    return common::fail("wallet passphrase salt must be 16 to 64 bytes");
  }
  common::Wiped<std::array<std::uint8_t, kProtectingKeyBytes>> key;
  if (auto derived = primitives::scrypt(passphrase, kdf.salt, kdf.cost, key); !derived) {
    return common::fail(derived.error());
  }
  SecretProtection protection(key);
  // Kept so that a save can write the salt and cost beside the values sealed under this key.
  protection.kdf_ = std::move(kdf);
  return protection;
}

std::string SecretProtection::seal(std::string_view field, std::string_view address, common::ByteSpan plaintext,
                                   common::RandomSource& random) const {
  std::array<std::uint8_t, primitives::kAeadNonceSize> nonce;
  // Reusing a nonce under one key would break ChaCha20-Poly1305, so each call draws a new one;
  // sealing the same value twice therefore gives different text.
  random.fill(nonce);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kChaCha20Poly1305, key_, nonce,
                                      associated_data(field, address), plaintext);
  // Sealing fails only for messages over 2^38 bytes; a wallet's values are kilobytes.
  if (!sealed) std::abort();
  common::Bytes framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed->begin(), sealed->end());
  return std::string(kSealedPrefix) + common::Base64::standard().encode(framed);
}

common::Result<common::SecretBytes> SecretProtection::open(std::string_view field, std::string_view address,
                                                           common::ByteSpan sealed) const {
  if (!is_sealed(sealed)) return common::fail("wallet secret {}: bad sealed encoding", field);
  const auto text = sealed.subspan(kSealedPrefix.size());
  auto framed = common::Base64::standard().decode({reinterpret_cast<const char*>(text.data()), text.size()});
  // Even an empty plaintext takes 28 bytes, nonce and tag. The fixed-size first<>() below depends
  // on this check.
  if (!framed || framed->size() < primitives::kAeadNonceSize + primitives::kAeadTagSize) {
    return common::fail("wallet secret {}: bad sealed encoding", field);
  }
  const common::ByteSpan all(*framed);
  auto plain = primitives::aead_open(primitives::AeadAlgorithm::kChaCha20Poly1305, key_,
                                     all.first<primitives::kAeadNonceSize>(), associated_data(field, address),
                                     all.subspan(primitives::kAeadNonceSize));
  // A wrong key, another field or address, and altered bytes all fail the same tag check, so the
  // message cannot tell them apart.
  if (!plain) {
    return common::fail("wallet secret {} does not open: wrong passphrase or key file, or a damaged value", field);
  }
  return plain;
}

common::Result<SecretProtection> protection_from_new_passphrase(common::ByteSpan passphrase,
                                                                const primitives::ScryptCost& cost,
                                                                common::RandomSource& random) {
  PassphraseKdf kdf{common::Bytes(kPassphraseSaltBytes), cost};
  random.fill(kdf.salt);
  return SecretProtection::from_passphrase(passphrase, std::move(kdf));
}

common::Result<SecretProtection> read_key_file(const std::filesystem::path& dir) {
  const auto path = key_file_path(dir);
  auto key = common::read_secret_file(path, kProtectingKeyBytes + 1);
  if (!key) {
    if (key.error().is(common::kNotExistError)) {
      // The new error carries kMissingKeyFileError in place of kNotExistError, so a caller that
      // creates a wallet on "not exist" does not take a lost key for a lost wallet.
      return common::fail(common::Error::with_cause(
          fmt::format("wallet key file {} is missing; the wallet's secrets cannot be opened without it", path.string()),
          common::Error(kMissingKeyFileError)));
    }
    return common::fail(key.error());
  }
  if (key->size() != kProtectingKeyBytes) return common::fail("wallet key file {} must hold 32 bytes", path.string());
  return SecretProtection(key->span().first<kProtectingKeyBytes>());
}

common::Result<SecretProtection> read_or_create_key_file(const std::filesystem::path& dir,
                                                         common::RandomSource& random) {
  auto existing = read_key_file(dir);
  // Only a missing file leads to creation. A file that is unreadable or has the wrong length is
  // reported, not replaced.
  if (existing || !existing.error().is(kMissingKeyFileError)) return existing;
  common::SecretBytes key(kProtectingKeyBytes);
  random.fill(key.span());
  // The key is on disk before it is returned, so nothing gets sealed under a key that was not
  // saved.
  auto created = common::create_file_durably(key_file_path(dir), key.span(), 0600);
  if (!created) {
    // Another process created it first: its key is the wallet's.
    if (created.error().is(common::kExistError)) return read_key_file(dir);
    return common::fail(created.error());
  }
  return SecretProtection(key.span().first<kProtectingKeyBytes>());
}

}  // namespace tarvel::wallet
