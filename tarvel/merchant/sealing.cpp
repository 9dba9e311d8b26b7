/*
 * Turns a configured key text into 32 key bytes, then uses them to seal secrets for storage and to
 * open them again. DataKey::set goes through normalize_data_encryption_key, which tries both
 * encodings with decode_key before falling back to a hash. The seal and open methods share the
 * stored key and take the prefix and label from the same SealedKind, so a value must be opened
 * with the kind that sealed it.
 */
#include "tarvel/merchant/sealing.h"

#include <array>
#include <cstring>

#include "common/base64.h"
#include "common/hex.h"
#include "common/secret_input.h"
#include "common/strings.h"
#include "primitives/aead.h"
#include "primitives/digest.h"

namespace tarvel::merchant {
namespace {

constexpr std::size_t kKeySize = primitives::kAeadKeySize;

// The 32 bytes of `text` in `form`, or nothing when it does not decode to exactly that.
std::optional<common::SecretBytes> decode_key(std::string_view text, KeyTextForm form) {
  if (form == KeyTextForm::hex) {
    common::SecretBytes key(kKeySize);
    if (!common::from_hex_into(text, key.span())) return std::nullopt;
    return key;
  }
  // The buffer has the upper bound for this text length, which can exceed the real size: 44
  // characters ending in one "=" have room for 33 bytes but decode to 32, so only the first 32 are
  // copied out.
  common::SecretBytes decoded(common::Base64::max_decoded_size(text.size()));
  auto size = common::Base64::standard().decode_into(text, decoded.span());
  if (!size || *size != kKeySize) return std::nullopt;
  return common::SecretBytes(decoded.span().first(kKeySize));
}

}  // namespace

common::Result<NormalizedKey> normalize_data_encryption_key(std::string_view text, PassPhrase pass_phrase) {
  text = common::trim_space(text);
  if (text.empty()) return common::fail("empty data encryption key");
  // Trying hex first hides no base64 key: 64 hex digits are also base64 characters, but read that
  // way they give 48 bytes, not 32.
  for (const KeyTextForm form : {KeyTextForm::hex, KeyTextForm::base64}) {
    if (auto key = decode_key(text, form)) return NormalizedKey{std::move(*key), form};
  }
  if (text.size() < kKeySize || pass_phrase == PassPhrase::refused) {
    return common::fail(common::Error(std::string(kKeyFormRefusal)));
  }
  primitives::Hash256 digest = primitives::sha256(common::as_bytes(text));
  NormalizedKey key{common::SecretBytes(digest), KeyTextForm::pass_phrase};
  // The digest is the key itself, so this local copy is wiped once `key` holds its own.
  common::secure_zero(digest.data(), digest.size());
  return key;
}

common::Result<std::optional<KeyTextForm>> DataKey::set(std::string_view text, PassPhrase pass_phrase) {
  // Blank text is caught here because normalize_data_encryption_key reports it as an error, while
  // here it means "no key".
  if (common::trim_space(text).empty()) {
    key_.reset();
    return std::nullopt;
  }
  auto normalized = normalize_data_encryption_key(text, pass_phrase);
  if (!normalized) return common::fail(normalized.error());
  // Assigned only after the text was accepted, which is what keeps the old key on a refusal.
  key_ = std::move(normalized->key);
  return normalized->form;
}

common::Result<std::string> DataKey::seal(const SealedKind& kind, std::string_view secret,
                                          common::RandomSource& random) const {
  secret = common::trim_space(secret);
  if (secret.empty() || secret.starts_with(kind.prefix) || !present()) return std::string(secret);
  std::array<std::uint8_t, primitives::kAeadNonceSize> nonce;
  random.fill(nonce);
  // The label is authenticated but not stored, so open must supply the same bytes; changing a
  // kind's label would make its existing sealed values unreadable.
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key_.data(), kKeySize), nonce,
                                      common::as_bytes(kind.label), common::as_bytes(secret));
  if (!sealed) return common::fail(sealed.error());
  // The nonce goes in front because open needs it before it can decrypt. A 32-byte secret gives 12
  // + 32 + 16 = 60 bytes here.
  common::Bytes payload(nonce.begin(), nonce.end());
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  return std::string(kind.prefix) + common::Base64::raw_url().encode(payload);
}

common::Result<common::SecretString> DataKey::open(const SealedKind& kind, std::string_view stored) const {
  stored = common::trim_space(stored);
  // Checked before the key, so plain values can be read even when none is configured.
  if (!stored.starts_with(kind.prefix)) return common::SecretString(stored);
  if (!present()) {
    return common::fail("encrypted {} present but no data encryption key configured", kind.name);
  }
  auto payload = common::Base64::raw_url().decode(stored.substr(kind.prefix.size()));
  if (!payload) {
    return common::fail(common::Error::with_cause(
        fmt::format("decode encrypted {}: {}", kind.name, payload.error().message()), payload.error()));
  }
  // Taking the first 12 bytes below requires that many to exist. A payload with a nonce but no
  // complete tag passes this check and is refused by the cipher.
  if (payload->size() < primitives::kAeadNonceSize) {
    return common::fail("encrypted {} payload too short", kind.name);
  }
  const common::ByteSpan bytes(*payload);
  auto opened = primitives::aead_open(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key_.data(), kKeySize),
                                      primitives::AeadNonce(bytes.first<primitives::kAeadNonceSize>()),
                                      common::as_bytes(kind.label), bytes.subspan(primitives::kAeadNonceSize));
  if (!opened) {
    return common::fail(common::Error::with_cause(
        fmt::format("open encrypted {}: {}", kind.name, opened.error().message()), opened.error()));
  }
  return common::SecretString(common::secret_text(*opened));
}

}  // namespace tarvel::merchant
