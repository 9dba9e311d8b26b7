#pragma once
// The Windows companion ZIP of the public downloads: the companion executable, its runtime library
// and an install note, in that order (zip_writer.h), and the last archive kept for as long as its
// inputs stay the same, so that anonymous requests do not compress whole binaries again and again.
//
// An archive is reused while both files keep their paths and identities (FileIdentity) and the note
// its text; an archive built from a file that had not settled when the build began is served but
// not kept (see FileDigestCache). At most one archive is built at a time: a request that finds a
// build running waits for it and then takes its result when the inputs match.
//
// Threading: every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "common/timestamp.h"
#include "tarvel/merchant/downloads/file_digests.h"

namespace tarvel::merchant {

class DownloadFile;

// README_INSTALL.ps1: three comment lines and a line that asks, through the host's output, to run
// the install command of the dashboard's /wallet page. `dashboard_url` (the service's app_url,
// trailing "/" removed) names that page; blank, the note speaks of "this dashboard". The address is
// written inside a single-quoted PowerShell text, so it can only ever be printed.
std::string companion_zip_readme(std::string_view dashboard_url);

struct CompanionZip {
  std::shared_ptr<const std::string> bytes;
  std::string sha256;   // of `bytes`, 64 lower-case hex digits
  common::Time built_at;  // when the archive was made; its Last-Modified
};

class CompanionZipCache {
 public:
  // REQUIRES: `now`, when given, is callable from any thread (tests pass a fixed time).
  explicit CompanionZipCache(FileDigestCache::FileSystemClock now = {});

  // The archive of `exe`, `dll` and `readme`, reused or built at `now`. Errors: "cannot add
  // companion exe to zip: <reason>", "cannot add runtime dll to zip: <reason>", "cannot create zip
  // readme: <reason>", "cannot finalize zip: <reason>".
  common::Result<CompanionZip> archive(const DownloadFile& exe, const DownloadFile& dll, std::string_view readme,
                                       common::Time now);

  // How many archives were built since construction (for tests and measurements).
  std::size_t archives_built() const;

 private:
  struct Inputs {
    std::string exe_path;
    FileIdentity exe;
    std::string dll_path;
    FileIdentity dll;
    std::string readme;
    bool operator==(const Inputs&) const = default;
  };
  std::optional<CompanionZip> kept(const Inputs& inputs) const;

  const FileDigestCache::FileSystemClock now_;
  common::Mutex build_mu_;  // held while an archive is built, never while mu_ is wanted by the builder
  mutable common::Mutex mu_;
  std::optional<Inputs> inputs_ GUARDED_BY(mu_);
  CompanionZip last_ GUARDED_BY(mu_);
  std::size_t built_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvel::merchant
