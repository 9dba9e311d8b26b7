#pragma once
// Where the companion's vault files lie and how they are read and written. The directory is
// resolved anew at each use: $TARVEL_COMPANION_VAULT_DIR (trimmed) when set, else
// $LOCALAPPDATA/Tarvel/CompanionVault when set, else ~/.tarvel/companion-vault, else
// ".tarvel-companion-vault" in the working directory. It holds one "<slug>.json" per e-mail and
// "active-vault.txt", the e-mail of the vault the read routes serve.
//
// Files are 0600 and the directory 0700. A save replaces the file atomically (temporary file, sync,
// rename, directory sync), so a crash leaves the old vault or the new one, never neither; a vault is
// created only where none exists, so of two registrations of one e-mail one wins.
//
// Threading: every load-change-save of a vault runs under one VaultFileLock, which is a process-wide
// mutex and an flock on the directory's lock file, so two companions on other ports sharing a
// directory lose no update either.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "tarvel/companion/vault_file.h"

namespace tarvel::companion {

std::filesystem::path companion_vault_dir();

// The file stem of `email`: trimmed and lower-cased, each character but a-z 0-9 - . _ made one "_"
// (an invalid byte counts as one character); "default" for an empty e-mail. Never a path separator.
std::string vault_email_slug(std::string_view email);

std::filesystem::path vault_path(std::string_view email);
std::filesystem::path active_vault_path();

// The vault of `email`. Errors: "open <path>: no such file or directory" and the other file
// errors; "<path>: file too large" over 16 MiB; the JSON reader's.
[[nodiscard]] common::Result<VaultFile> load_vault(std::string_view email);

// Sets "updated_at" from `clock` and replaces the vault's file (under the e-mail's slug).
// Errors: those of making the directory and of the atomic write; the record keeps its changes.
[[nodiscard]] common::Status save_vault(VaultFile& vault, const common::Clock& clock);

// As save_vault, but only where no file of the slug exists. Errors: kVaultExistsError when one does,
// the others of save_vault.
inline constexpr common::Sentinel kVaultExistsError{"vault already exists"};
[[nodiscard]] common::Status create_vault(VaultFile& vault, const common::Clock& clock);

// The trimmed e-mail of the active vault; "" when none is active or the file cannot be read.
std::string read_active_vault();
// Names `email` (trimmed) as the active vault; a failure is ignored and the old one stays active.
void write_active_vault(std::string_view email);

// "2006-01-02T15:04:05Z" of the clock's time in UTC.
std::string vault_time(const common::Clock& clock);

// Held from a load to the end of its save. Blocks until both the process's mutex and the directory's
// flock are held. If the directory cannot be made or locked, the process's mutex alone is held.
class VaultFileLock {
 public:
  VaultFileLock();
  ~VaultFileLock();
  VaultFileLock(const VaultFileLock&) = delete;
  VaultFileLock& operator=(const VaultFileLock&) = delete;

 private:
  std::unique_lock<std::mutex> process_;
  int fd_ = -1;
};

}  // namespace tarvel::companion
