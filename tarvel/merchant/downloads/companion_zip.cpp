/*
 * Builds the Windows companion ZIP from two open files and a generated install note, and keeps the
 * last result. A request first looks for an archive with equal inputs, then queues on the build
 * lock, looks again and only then compresses. Finished bytes sit behind a shared pointer, so
 * cached and returned copies share one buffer. The build lock is taken before the state lock, and
 * compression runs without the state lock.
 */
#include "tarvel/merchant/downloads/companion_zip.h"

#include <array>
#include <future>

#include <fmt/format.h>

#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/merchant/downloads/download_file.h"
#include "tarvel/merchant/downloads/zip_writer.h"

namespace tarvel::merchant {
namespace {

// PowerShell's single-quoted text: nothing inside is expanded and a quote is written twice. Only
// printable ASCII is kept, so no line break ends the text and no typographic quote closes it.
std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Bytes above 0x7f are dropped whether char is signed or not: as negative values they fall
    // below 0x20, otherwise they exceed 0x7e.
    if (c < 0x20 || c > 0x7e) continue;
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string companion_zip_readme(std::string_view dashboard_url) {
  std::string base(dashboard_url);
  while (base.ends_with('/')) base.pop_back();
  // An address made only of slashes is empty by now and gets the general wording too.
  const std::string page = base.empty() ? "the /wallet page of this dashboard" : base + "/wallet";
  return "# Tarvel Wallet Companion ZIP package\r\n"
         "# The /wallet page of the public dashboard gives the canonical one-line install or upgrade command.\r\n"
         "# This package holds public binaries only: no seed, mnemonic, spend key, scanner key, TOTP secret or VPS "
         "token.\r\n"
         "Write-Host " +
         powershell_literal("Run the PowerShell command shown on " + page +
                            " to install, register and start the Tarvel Wallet Companion.") +
         "\r\n";
}

CompanionZipCache::CompanionZipCache(FileDigestCache::FileSystemClock now)
    : now_(now ? std::move(now) : FileDigestCache::FileSystemClock(file_system_now)) {}

// Takes mu_ itself, so the caller must not hold it.
std::optional<CompanionZip> CompanionZipCache::kept(const Inputs& inputs) const {
  common::MutexLock lock(mu_);
  if (inputs_ && *inputs_ == inputs) return last_;
  return std::nullopt;
}

common::Result<CompanionZip> CompanionZipCache::archive(const DownloadFile& exe, const DownloadFile& dll,
                                                        std::string_view readme, common::Time now) {
  Inputs inputs{.exe_path = exe.path().string(),
                .exe = FileIdentity::of(exe.status()),
                .dll_path = dll.path().string(),
                .dll = FileIdentity::of(dll.status()),
                .readme = std::string(readme)};
  // Looked up before build_mu_ is taken, so a match is served at once even while another archive
  // is being built.
  if (auto zip = kept(inputs)) return std::move(*zip);
  common::MutexLock building(build_mu_);
  if (auto zip = kept(inputs)) return std::move(*zip);  // built while this request waited

  // Read before any byte is compressed, because the files must have settled before the build
  // began, not merely by its end.
  const std::int64_t started = now_();
  // The two binaries deflate side by side: each entry is a stream of its own.
  auto dll_deflating =
      std::async(std::launch::async, [&dll] { return deflate_zip_file_entry("murokcore.dll", dll.fd(), dll.path()); });
  auto exe_entry = deflate_zip_file_entry("tarvel_windows_amd64_companion.exe", exe.fd(), exe.path());
  // Collected before either result is checked, so the task that borrows `dll` has ended on every
  // return path. If both fail, the executable's error is reported.
  auto dll_entry = dll_deflating.get();
  if (!exe_entry) return common::fail(common::Error::wrap("cannot add companion exe to zip", std::move(exe_entry.error())));
  if (!dll_entry) return common::fail(common::Error::wrap("cannot add runtime dll to zip", std::move(dll_entry.error())));
  auto readme_entry = deflate_zip_entry("README_INSTALL.ps1", readme);
  if (!readme_entry) return common::fail(common::Error::wrap("cannot create zip readme", std::move(readme_entry.error())));
  const std::array<ZipEntry, 3> entries = {std::move(*exe_entry), std::move(*dll_entry), std::move(*readme_entry)};
  auto bytes = zip_archive(entries);
  if (!bytes) return common::fail(common::Error::wrap("cannot finalize zip", std::move(bytes.error())));

  CompanionZip zip{.bytes = std::make_shared<const std::string>(std::move(*bytes)), .sha256 = {}, .built_at = now};
  zip.sha256 = common::to_hex(primitives::sha256(common::as_bytes(*zip.bytes)));
  common::MutexLock lock(mu_);
  ++built_;
  if (inputs.exe.settled_at(started) && inputs.dll.settled_at(started)) {
    inputs_ = std::move(inputs);
    last_ = zip;
  } else {
    // Also drops an older archive; the caller still receives the new one.
    inputs_.reset();
    last_ = {};
  }
  return zip;
}

std::size_t CompanionZipCache::archives_built() const {
  common::MutexLock lock(mu_);
  return built_;
}

}  // namespace tarvel::merchant
