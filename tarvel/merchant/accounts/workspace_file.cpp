/*
 * Builds and opens the password-sealed workspace file, and proposes a name for saving it. Building
 * copies the merchant and wallets into a plaintext record with the API key, turns that into JSON,
 * seals it, then puts the same merchant and wallets beside the ciphertext in the clear. Opening
 * runs the other way: it checks the clear fields, derives the key, opens the ciphertext and parses
 * the JSON inside. Both directions share the key derivation and the additional data, so a change
 * to either helper makes files sealed earlier impossible to open. Nothing is kept between calls.
 */
#include "tarvel/merchant/accounts/workspace_file.h"

#include <array>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/secret.h"
#include "common/strings.h"
#include "primitives/aead.h"
#include "tarvel/merchant/credentials.h"

namespace tarvel::merchant {
namespace json = common::json_view;

namespace {

// Applies to files built here; the opener takes a salt of any length but zero.
constexpr std::size_t kSaltBytes = 16;

// Writes only the object, so the caller must have written the "merchant" key just before. Both
// members appear even when empty, unlike those of a wallet.
void write_merchant(common::JsonWriter& w, const WorkspaceMerchantRef& merchant) {
  w.begin_object().field("id", merchant.id).field("name", merchant.name).end_object();
}

// A key absent from the JSON leaves its member at the default, so a missing api_key or merchant
// passes here and is dealt with by the opener afterwards. A value of the wrong type is an error.
common::Status read_plaintext(json::Value value, WorkspaceExportPlaintext& out) {
  auto read = json::Fields::of(value, "workspacePlaintext")
                  .field("version", out.version)
                  .field("exported_at", out.exported_at)
                  .field("merchant", out.merchant)
                  .field("wallets", out.wallets)
                  .field("api_key", out.api_key)
                  .field("note", out.note)
                  .finish();
  return read;
}

// merchant id "|" version: what binds the clear merchant id to the sealed key.
std::string additional_data(std::string_view merchant_id) {
  // For merchant "mrc_other" this gives "mrc_other|tarvel-workspace-export-v1". The version is the
  // constant, not the text in the file, so blanks around the file's version, which the opener
  // tolerates, do not change the result.
  return fmt::format("{}|{}", merchant_id, kWorkspaceExportVersion);
}

// The password is trimmed here because the builder passes it as typed while the opener trims it
// first. Without this, a file built with blanks around the password would get a key the opener
// could never derive. The cost grows with the iteration count, which the opener takes from the
// file, so it must be bounded before this call.
common::SecretBytes derive_key(std::string_view password, common::ByteSpan salt, std::int64_t iterations) {
  common::Bytes derived = pbkdf2_sha256(common::as_bytes(common::trim_space(password)), salt, iterations,
                                        primitives::kAeadKeySize);
  common::SecretBytes key(derived);
  // Must come after the key has been taken from the buffer; without it the raw key bytes would
  // stay behind in released memory.
  common::secure_zero(derived.data(), derived.size());
  return key;
}

// Only the given name is trimmed, so the expected one must be a constant without blanks: "
// pbkdf2-hmac-sha256 " matches "PBKDF2-HMAC-SHA256".
bool same_name(std::string_view given, std::string_view expected) {
  return common::to_lower(common::trim_space(given)) == common::to_lower(expected);
}

// Returns a view into the argument, which must outlive it. For "--q1-backup-" the first kept index
// is 2 and the last is 10, so 9 bytes remain: "q1-backup". Text made of marks alone gives an empty
// view.
std::string_view trim_filename_marks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("-._");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of("-._");
  return text.substr(first, last - first + 1);
}

// Plain ranges admit ASCII only and do not depend on a locale. Each byte of a multi-byte UTF-8
// character falls outside them, whether char is signed or not.
bool filename_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

common::Status read_json(json::Value value, WorkspaceMerchantRef& out) {
  return json::Fields::of(value, "workspaceMerchant").field("id", out.id).field("name", out.name).finish();
}

common::Status read_json(json::Value value, WorkspaceWallet& out) {
  return json::Fields::of(value, "workspaceWallet")
      .field("id", out.id)
      .field("label", out.label)
      .field("address", out.address)
      .field("kind", out.kind)
      .finish();
}

common::Status read_json(json::Value value, WorkspaceEncryption& out) {
  return json::Fields::of(value, "workspaceEncryption")
      .field("kdf_algorithm", out.kdf_algorithm)
      .field("iterations", out.iterations)
      .field("salt_b64", out.salt_b64)
      .field("cipher_algorithm", out.cipher_algorithm)
      .field("nonce_b64", out.nonce_b64)
      .field("plaintext_schema", out.plaintext_schema)
      .field("password_required", out.password_required)
      .finish();
}

void write_json(common::JsonWriter& w, const WorkspaceWallet& wallet) {
  w.begin_object()
      .field_omitempty("id", wallet.id)
      .field_omitempty("label", wallet.label)
      .field_omitempty("address", wallet.address)
      .field_omitempty("kind", wallet.kind)
      .end_object();
}

// The order of the calls is the order of the keys in the text. The chain stops after the
// "merchant" key because the helper writes that value through the writer itself, then goes on; the
// first closing call below ends "encryption", the second the file.
void write_json(common::JsonWriter& w, const WorkspaceExportFile& file) {
  const WorkspaceEncryption& e = file.encryption;
  w.begin_object()
      .field("version", file.version)
      .field("type", file.type)
      .field("exported_at", file.exported_at)
      .field_omitempty("label", file.label)
      .key("merchant");
  write_merchant(w, file.merchant);
  w.field_omitempty("wallets", file.wallets).key("encryption").begin_object()
      .field("kdf_algorithm", e.kdf_algorithm)
      .field("iterations", e.iterations)
      .field("salt_b64", e.salt_b64)
      .field("cipher_algorithm", e.cipher_algorithm)
      .field("nonce_b64", e.nonce_b64)
      .field("plaintext_schema", e.plaintext_schema)
      .field("password_required", e.password_required)
      .end_object()
      .field("ciphertext_b64", file.ciphertext_b64)
      .end_object();
}

// The result holds the API key in readable form, so whoever turns this record into text has to
// wipe that text, as the builder does after sealing.
void write_json(common::JsonWriter& w, const WorkspaceExportPlaintext& plaintext) {
  w.begin_object().field("version", plaintext.version).field("exported_at", plaintext.exported_at).key("merchant");
  write_merchant(w, plaintext.merchant);
  w.field_omitempty("wallets", plaintext.wallets)
      .field("api_key", plaintext.api_key.view())
      .field("note", plaintext.note)
      .end_object();
}

common::Status read_json(json::Value value, WorkspaceExportFile& out) {
  return json::Fields::of(value, "WorkspaceExportFile")
      .field("version", out.version)
      .field("type", out.type)
      .field("exported_at", out.exported_at)
      .field("label", out.label)
      .field("merchant", out.merchant)
      .field("wallets", out.wallets)
      .field("encryption", out.encryption)
      .field("ciphertext_b64", out.ciphertext_b64)
      .finish();
}

common::Result<WorkspaceExportFile> build_workspace_export_file(std::string_view api_key, const Merchant* merchant,
                                                                const std::vector<WalletRecord>& wallets,
                                                                std::string_view password, std::string_view label,
                                                                common::Time now, common::RandomSource& random) {
  if (merchant == nullptr) return common::fail("merchant required");
  api_key = common::trim_space(api_key);
  if (api_key.empty()) return common::fail("workspace api key missing");
  if (common::trim_space(password).size() < kMinWorkspaceFilePasswordBytes) {
    return common::fail("workspace file password must be at least 8 characters");
  }

  // One string serves both the sealed and the clear record, so the two times cannot differ.
  const std::string exported_at = common::format_rfc3339(now.utc());
  WorkspaceExportPlaintext plaintext{.version = std::string(kWorkspaceExportVersion), .exported_at = exported_at,
                                     .merchant = {.id = merchant->id, .name = merchant->name},
                                     .api_key = common::SecretString(api_key),
                                     .note = std::string(kWorkspaceExportNote)};
  for (const WalletRecord& wallet : wallets) {
    plaintext.wallets.push_back(
        {.id = wallet.id, .label = wallet.label, .address = wallet.address, .kind = wallet.kind});
  }
  auto encoded = common::to_json(plaintext);
  if (!encoded) return common::fail(encoded.error());

  std::array<std::uint8_t, kSaltBytes> salt{};
  std::array<std::uint8_t, primitives::kAeadNonceSize> nonce{};
  // The salt is drawn before the nonce. A scripted random source depends on this order; swapping
  // the two lines would change every file built from given bytes.
  random.fill(salt);
  random.fill(nonce);
  // A fresh salt gives each file its own key even under the same password, which, with the fresh
  // nonce, keeps GCM from meeting the same key and nonce twice.
  const common::SecretBytes key = derive_key(password, salt, kWorkspaceExportIterations);
  const std::string aad = additional_data(merchant->id);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key.data(), primitives::kAeadKeySize), nonce,
                                      common::as_bytes(aad), common::as_bytes(*encoded));
  // Done before the result is looked at, so the JSON with the readable key is wiped on failure as
  // well.
  common::secure_zero(encoded->data(), encoded->size());
  if (!sealed) return common::fail(sealed.error());

  const common::Base64& base64 = common::Base64::standard();
  // Merchant and wallets come from the record that was just sealed, so both copies agree at this
  // point. The label is only in the clear part and is not covered by the tag.
  return WorkspaceExportFile{
      .version = std::string(kWorkspaceExportVersion),
      .type = std::string(kWorkspaceExportType),
      .exported_at = exported_at,
      .label = std::string(common::trim_space(label)),
      .merchant = plaintext.merchant,
      .wallets = plaintext.wallets,
      .encryption = {.kdf_algorithm = std::string(kWorkspaceExportKdf), .iterations = kWorkspaceExportIterations,
                     .salt_b64 = base64.encode(salt), .cipher_algorithm = std::string(kWorkspaceExportCipher),
                     .nonce_b64 = base64.encode(nonce), .plaintext_schema = std::string(kWorkspaceExportSchema),
                     .password_required = true},
      .ciphertext_b64 = base64.encode(*sealed)};
}

common::Result<WorkspaceExportPlaintext> decrypt_workspace_export_file(const WorkspaceExportFile* file,
                                                                      std::string_view password) {
  if (file == nullptr) return common::fail("workspace export package missing");
  if (common::trim_space(file->version) != kWorkspaceExportVersion) {
    return common::fail("unsupported workspace export version: {}", file->version);
  }
  if (common::trim_space(file->type) != kWorkspaceExportType) return common::fail("invalid workspace export type");
  password = common::trim_space(password);
  if (password.empty()) return common::fail("workspace file password required");
  const WorkspaceEncryption& e = file->encryption;
  if (!same_name(e.kdf_algorithm, kWorkspaceExportKdf)) return common::fail("unsupported workspace export kdf");
  if (!same_name(e.cipher_algorithm, kWorkspaceExportCipher)) {
    return common::fail("unsupported workspace export cipher");
  }
  const common::Base64& base64 = common::Base64::standard();
  auto salt = base64.decode(common::trim_space(e.salt_b64));
  if (!salt || salt->empty()) return common::fail("invalid workspace export salt");
  auto nonce = base64.decode(common::trim_space(e.nonce_b64));
  // The exact length matters beyond the error text: the nonce view below is made with the fixed
  // size and would otherwise read past a shorter buffer.
  if (!nonce || nonce->size() != primitives::kAeadNonceSize) return common::fail("invalid workspace export nonce");
  auto sealed = base64.decode(common::trim_space(file->ciphertext_b64));
  if (!sealed || sealed->empty()) return common::fail("invalid workspace export ciphertext");
  // Also catches a file without the key, whose count stays 0, and negative counts, since the value
  // is signed.
  if (e.iterations < kMinWorkspaceImportIterations || e.iterations > kMaxWorkspaceImportIterations) {
    return common::fail("invalid workspace export iterations");
  }

  const common::SecretBytes key = derive_key(password, *salt, e.iterations);
  // Rebuilt from the clear id, so a file whose merchant id was replaced fails the tag check even
  // with the right password.
  const std::string aad = additional_data(common::trim_space(file->merchant.id));
  auto opened = primitives::aead_open(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key.data(), primitives::kAeadKeySize),
                                      primitives::AeadNonce(nonce->data(), primitives::kAeadNonceSize),
                                      common::as_bytes(aad), *sealed);
  if (!opened) return common::fail("workspace file password incorrect or file corrupted");

  WorkspaceExportPlaintext plaintext;
  // The parsed value refers to these bytes, so the opened buffer has to stay alive until the
  // record has been read.
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  auto value = json::parse(text);
  if (!value || !read_plaintext(*value, plaintext)) return common::fail("workspace export plaintext invalid");
  if (common::trim_space(plaintext.api_key.view()).empty()) return common::fail("workspace export missing api key");
  // The reference is replaced as a whole: a name that was sealed without an id is dropped too.
  if (common::trim_space(plaintext.merchant.id).empty()) plaintext.merchant = file->merchant;
  return plaintext;
}

std::string sanitize_workspace_filename(std::string_view text) {
  const std::string lowered = common::to_lower(text);
  const std::string_view trimmed = common::trim_space(lowered);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (const char c : trimmed) {
    // A space becomes an allowed character, so it does not join a run: two spaces give two dashes,
    // whereas "!!" gives one.
    const char mapped = c == ' ' ? '-' : c;
    if (filename_char(mapped)) {
      out += mapped;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string_view result = trim_filename_marks(out);
  // Every byte here is ASCII, so the cut cannot split a character. With 47 letters, a dash and
  // "bcd", the 51 bytes are cut to 48, the dash is now last, and trimming leaves 47.
  if (result.size() > kWorkspaceFilenameMaxBytes) result = trim_filename_marks(result.substr(0, kWorkspaceFilenameMaxBytes));
  return std::string(result);
}

std::string suggested_workspace_export_filename(const Merchant* merchant, std::string_view label, common::Time now) {
  std::string base;
  if (merchant != nullptr) {
    // A name such as "###" sanitises to nothing, which is why the test is on the result and not on
    // the name itself.
    base = sanitize_workspace_filename(merchant->name);
    if (base.empty()) base = sanitize_workspace_filename(merchant->id);
  }
  if (base.empty()) base = "workspace";
  if (const std::string part = sanitize_workspace_filename(label); !part.empty()) base += "-" + part;
  const common::CivilTime t = now.utc().civil();
  // Zero padding keeps the stamp at a fixed width, so names with the same base and label sort by
  // time. With both parts at 48 bytes and a four-digit year the name has 127 bytes.
  return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}{}", base, t.year, t.month, t.day, t.hour, t.minute, t.second,
                     kWorkspaceExportSuffix);
}

}  // namespace tarvel::merchant
