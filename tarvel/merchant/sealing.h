#pragma once
// Secrets that the merchant database keeps sealed under the service's data encryption key: the
// users' second-factor (TOTP) secrets and the webhook endpoints' signing secrets.
//
// A sealed value is an ASCII prefix naming its kind and version, then base64url without "=" of
// nonce ‖ ciphertext ‖ tag: AES-256-GCM under the 32-byte key, a fresh 12-byte nonce per sealing,
// a 16-byte tag, and a fixed 15-byte associated-data label per kind, so a value sealed as one kind
// never opens as another. A 32-character TOTP secret seals to 13 + 80 = 93 characters. A stored
// value without the prefix is a plain secret, written before a key was configured; it still reads,
// and is sealed the next time it is written.
//
// The key is set once while the service is built, before any request is served, and only read
// afterwards; reads need no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"

namespace tarvel::merchant {

// One kind of sealed secret.
struct SealedKind {
  std::string_view prefix;  // marks a sealed value of this kind and version
  std::string_view label;   // the associated data, 15 ASCII bytes
  std::string_view name;    // what the error texts call it
};

inline constexpr SealedKind kSealedTwoFASecret{"tarvel2fa:v1:", "tvl-2fa-seal-v1", "2FA secret"};
inline constexpr SealedKind kSealedWebhookSecret{"tarvelwhsec:v1:", "tvl-whsec-sl-v1", "webhook secret"};

inline constexpr std::string_view kKeyFormRefusal =
    "data encryption key must be at least 32 bytes, 64 hex chars, or base64-encoded 32 bytes";

// Which key texts a deployment accepts. A pass phrase becomes a key by one SHA-256, far weaker than
// 32 random bytes: production refuses it; elsewhere it is accepted (and the store warns).
enum class PassPhrase : std::uint8_t { accepted, refused };

// How a key text was read.
enum class KeyTextForm : std::uint8_t { hex, base64, pass_phrase };

struct NormalizedKey {
  common::SecretBytes key;  // 32 bytes
  KeyTextForm form;
};

// The key of a text, trimmed: 64 hex digits (either case); else standard base64 with its "=" of
// exactly 32 bytes; else, when at least 32 bytes long and pass phrases are accepted, the SHA-256 of
// its bytes. Errors: "empty data encryption key", kKeyFormRefusal.
[[nodiscard]] common::Result<NormalizedKey> normalize_data_encryption_key(std::string_view text,
                                                                          PassPhrase pass_phrase);

// The data encryption key, absent or 32 bytes.
class DataKey {
 public:
  // Sets the key from its text: a blank text clears it; otherwise the text is normalised, and on a
  // refusal the key stays as it was. Answers the form read (none when cleared).
  [[nodiscard]] common::Result<std::optional<KeyTextForm>> set(std::string_view text, PassPhrase pass_phrase);
  bool present() const { return !key_.empty(); }

  // The value to store for `secret`, trimmed: empty stays empty, a value of this kind already sealed
  // is kept as it is, and without a key the secret is stored plain. `random` draws the nonce.
  // Error: the cipher's, for a secret beyond its length limit.
  [[nodiscard]] common::Result<std::string> seal(const SealedKind& kind, std::string_view secret,
                                                 common::RandomSource& random = common::os_random()) const;

  // The secret of a stored value, trimmed: a value without the kind's prefix is plain and returned
  // as it is. Errors (for "2FA secret"): "encrypted 2FA secret present but no data encryption key
  // configured", "decode encrypted 2FA secret: <decoder's error>", "encrypted 2FA secret payload too
  // short", "open encrypted 2FA secret: <cipher's error>" (the cause kept).
  [[nodiscard]] common::Result<common::SecretString> open(const SealedKind& kind, std::string_view stored) const;

 private:
  common::SecretBytes key_;
};

}  // namespace tarvel::merchant
