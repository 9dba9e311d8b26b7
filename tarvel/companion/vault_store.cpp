/*
 * Finds, reads and writes the files of the companion's vaults: one JSON file per e-mail, named by
 * its slug, and a text file naming the active vault, all in one directory worked out afresh at
 * each call. Saving replaces a file as a whole, while creating refuses one that exists. Loading
 * and saving take no lock themselves, so a caller that changes a vault must hold a VaultFileLock
 * from its load to its save, or a concurrent change can be lost.
 */
#include "tarvel/companion/vault_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "common/unicode.h"

namespace tarvel::companion {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kMaxVaultFileBytes = 16 << 20;
constexpr std::size_t kMaxActiveFileBytes = 64 << 10;

// An unset variable and an empty one look the same to callers. The view points into the
// environment, so use it before anything changes that variable.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

std::filesystem::path home_dir() {
  if (const std::string_view home = env("HOME"); !home.empty()) return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return {};
}

// Stamps updated_at in the caller's object before writing, so the new time stays there even when
// the write fails.
common::Status write_vault(VaultFile& vault, const common::Clock& clock, bool create) {
  const std::filesystem::path dir = companion_vault_dir();
  if (auto made = common::make_directories(dir, kDirMode); !made) return made;
  vault.updated_at = vault_time(clock);
  const std::string text = vault_file_text(vault);
  const std::filesystem::path path = dir / (vault_email_slug(vault.email) + ".json");
  if (!create) return common::write_file_atomic(path, common::as_bytes(text), kFileMode);
  auto created = common::create_file_durably(path, common::as_bytes(text), kFileMode);
  // Only an existing file becomes kVaultExistsError; other failures keep their own error.
  if (!created && created.error().is(common::kExistError)) return common::fail(kVaultExistsError);
  return created;
}

}  // namespace

std::filesystem::path companion_vault_dir() {
  if (const std::string_view dir = common::trim_space(env("TARVEL_COMPANION_VAULT_DIR")); !dir.empty()) {
    return std::filesystem::path(dir);
  }
  if (const std::string_view local = env("LOCALAPPDATA"); !local.empty()) {
    return std::filesystem::path(local) / "Tarvel" / "CompanionVault";
  }
  if (const std::filesystem::path home = home_dir(); !home.empty()) return home / ".tarvel" / "companion-vault";
  // Last resort, relative to the working directory.
  return ".tarvel-companion-vault";
}

std::string vault_email_slug(std::string_view email) {
  const std::string lower = common::to_lower(common::trim_space(email));
  if (lower.empty()) return "default";
  std::string slug;
  for (std::size_t at = 0; at < lower.size();) {
    const common::DecodedRune rune = common::decode_rune(lower, at);
    const char c = lower[at];
    const bool kept = rune.width == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    slug.push_back(kept ? c : '_');
    at += rune.width;
  }
  return slug;
}

std::filesystem::path vault_path(std::string_view email) {
  return companion_vault_dir() / (vault_email_slug(email) + ".json");
}

std::filesystem::path active_vault_path() { return companion_vault_dir() / "active-vault.txt"; }

common::Result<VaultFile> load_vault(std::string_view email) {
  auto text = common::read_file(vault_path(email), kMaxVaultFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_vault_file(*text);
}

common::Status save_vault(VaultFile& vault, const common::Clock& clock) { return write_vault(vault, clock, false); }

common::Status create_vault(VaultFile& vault, const common::Clock& clock) { return write_vault(vault, clock, true); }

std::string read_active_vault() {
  auto text = common::read_file(active_vault_path(), kMaxActiveFileBytes);
  // A missing or unreadable file counts as no active vault.
  return text ? std::string(common::trim_space(*text)) : std::string();
}

// Failures are dropped, so callers can't learn whether the record was written.
void write_active_vault(std::string_view email) {
  const std::filesystem::path dir = companion_vault_dir();
  if (!common::make_directories(dir, kDirMode)) return;
  (void)common::write_file_atomic(dir / "active-vault.txt", common::as_bytes(common::trim_space(email)), kFileMode);
}

std::string vault_time(const common::Clock& clock) { return common::format_rfc3339(clock.now().utc()); }

VaultFileLock::VaultFileLock() {
  static std::mutex process_mutex;
  // Held for the object's lifetime and not recursive: a thread that holds one VaultFileLock must
  // not construct another.
  process_ = std::unique_lock(process_mutex);
  const std::filesystem::path dir = companion_vault_dir();
  if (!common::make_directories(dir, kDirMode)) return;
  // Close-on-exec keeps a child program from inheriting the descriptor, and with it the flock.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal only interrupts the wait, so it is retried. After another error only the mutex is
    // held.
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

VaultFileLock::~VaultFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace tarvel::companion
