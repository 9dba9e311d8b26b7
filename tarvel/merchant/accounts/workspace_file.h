#pragma once
// The encrypted workspace export file: a JSON object that carries a merchant's identity and wallet
// list in the clear and, sealed under a password, an API key of the merchant. Loading the file in
// any dashboard session makes that key the session's workspace key.
//
// Sealing: key = PBKDF2-HMAC-SHA256 (credentials.h pbkdf2_sha256) over the trimmed password, a
// 16-byte salt and the iteration count, 32 bytes; AES-256-GCM with a 12-byte nonce, the tag after
// the ciphertext; additional data = merchant id "|" kWorkspaceExportVersion, so the clear merchant
// id is bound to the sealed key while the clear name and wallet list are not. A wrong password and
// a damaged file are not told apart.
//
// Keys that the console adds to a saved file (an encrypted recovery backup of one wallet) are
// neither read nor kept here. Pure functions but for the random source; any number of request
// tasks may call them at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/random.h"
#include "common/timestamp.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/sealing.h"

namespace tarvel::merchant {

inline constexpr std::string_view kWorkspaceExportVersion = "tarvel-workspace-export-v1";
inline constexpr std::string_view kWorkspaceExportType = "workspace_export";
inline constexpr std::string_view kWorkspaceExportKdf = "PBKDF2-HMAC-SHA256";
inline constexpr std::string_view kWorkspaceExportCipher = "AES-256-GCM";
inline constexpr std::string_view kWorkspaceExportSchema = "workspace_export_plaintext_v1";
inline constexpr std::string_view kWorkspaceExportNote =
    "This file only unlocks the workspace session. Live balances, pending, frozen, and preparation state still "
    "come from the server runtime.";
inline constexpr std::string_view kWorkspaceExportSuffix = ".tarvelws.json";
inline constexpr std::int64_t kWorkspaceExportIterations = 210'000;
// The iteration counts a file may name. The upper bound keeps one import from holding a request
// task for minutes: files written here carry 210,000.
inline constexpr std::int64_t kMinWorkspaceImportIterations = 10'000;
inline constexpr std::int64_t kMaxWorkspaceImportIterations = 10'000'000;
inline constexpr std::size_t kMinWorkspaceFilePasswordBytes = 8;
inline constexpr std::size_t kWorkspaceFilenameMaxBytes = 48;

struct WorkspaceMerchantRef {
  std::string id{};
  std::string name{};
};

// One wallet record as the file lists it; empty texts are left out of the JSON.
struct WorkspaceWallet {
  std::string id{};
  std::string label{};
  std::string address{};
  std::string kind{};
};

struct WorkspaceEncryption {
  std::string kdf_algorithm{};
  std::int64_t iterations = 0;
  std::string salt_b64{};
  std::string cipher_algorithm{};
  std::string nonce_b64{};
  std::string plaintext_schema{};
  bool password_required = false;
};

// The file, in the order of its keys. "label" and "wallets" are left out when empty.
struct WorkspaceExportFile {
  std::string version{};
  std::string type{};
  std::string exported_at{};
  std::string label{};
  WorkspaceMerchantRef merchant{};
  std::vector<WorkspaceWallet> wallets{};
  WorkspaceEncryption encryption{};
  std::string ciphertext_b64{};
};

// What the file seals: compact JSON in this order, "wallets" left out when empty.
struct WorkspaceExportPlaintext {
  std::string version{};
  std::string exported_at{};
  WorkspaceMerchantRef merchant{};
  std::vector<WorkspaceWallet> wallets{};
  common::SecretString api_key{};
  std::string note{};
};

void write_json(common::JsonWriter& w, const WorkspaceWallet& wallet);
void write_json(common::JsonWriter& w, const WorkspaceExportFile& file);
void write_json(common::JsonWriter& w, const WorkspaceExportPlaintext& plaintext);
// Reads a file as encoding/json reads it into its record: keys without regard to letter case,
// unknown keys ignored, null leaving a field as it is; a value of the wrong type is an error.
[[nodiscard]] common::Status read_json(common::json_view::Value value, WorkspaceExportFile& out);
[[nodiscard]] common::Status read_json(common::json_view::Value value, WorkspaceMerchantRef& out);
[[nodiscard]] common::Status read_json(common::json_view::Value value, WorkspaceWallet& out);
[[nodiscard]] common::Status read_json(common::json_view::Value value, WorkspaceEncryption& out);

// Seals `api_key` for the merchant with the trimmed password, now, and a salt then a nonce drawn
// from `random`, at kWorkspaceExportIterations. Errors, in this order: "merchant required" (none
// given), "workspace api key missing" (blank key), "workspace file password must be at least 8
// characters" (counted in bytes after trimming), then the cipher's.
[[nodiscard]] common::Result<WorkspaceExportFile> build_workspace_export_file(
    std::string_view api_key, const Merchant* merchant, const std::vector<WalletRecord>& wallets,
    std::string_view password, std::string_view label, common::Time now,
    common::RandomSource& random = common::os_random());

// Opens a file (none: `file` null) with the password. Checks, in this order, each with its error:
// "workspace export package missing"; "unsupported workspace export version: <version as given>";
// "invalid workspace export type"; "workspace file password required" (blank password);
// "unsupported workspace export kdf" and "... cipher" (names compared trimmed, in any case);
// "invalid workspace export salt" (not base64 or empty); "invalid workspace export nonce" (not
// base64 or not 12 bytes); "invalid workspace export ciphertext" (not base64 or empty); "invalid
// workspace export iterations" (outside kMin..kMaxWorkspaceImportIterations, before any
// derivation); "workspace file password incorrect or file corrupted"; "workspace export plaintext
// invalid"; "workspace export missing api key". A plaintext without merchant id takes the file's
// merchant id and name.
[[nodiscard]] common::Result<WorkspaceExportPlaintext> decrypt_workspace_export_file(const WorkspaceExportFile* file,
                                                                                    std::string_view password);

// Lower-cased and trimmed, spaces turned into "-", every run of characters outside
// [a-zA-Z0-9._-] into one "-", then "-", "." and "_" trimmed from both ends; a result longer than
// kWorkspaceFilenameMaxBytes is cut to that many bytes and trimmed so again.
std::string sanitize_workspace_filename(std::string_view text);

// base "-" label "-" YYYYMMDD "-" HHMMSS (UTC) kWorkspaceExportSuffix: base is the sanitised merchant
// name, else its sanitised id, else "workspace" (also without a merchant); the label part only when
// the sanitised label is not empty.
std::string suggested_workspace_export_filename(const Merchant* merchant, std::string_view label, common::Time now);

}  // namespace tarvel::merchant
