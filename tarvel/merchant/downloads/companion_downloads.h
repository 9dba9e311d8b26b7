#pragma once
// The client companion offered for download beside the browser: the Linux build is this very
// executable (started with `client-scannerd` it is the companion), the Windows build and its
// runtime library are files dropped into the companion download folder. This module finds and opens
// them and describes them (name, size, SHA-256, URL, commands) for the merchant manifest and for the
// per-platform entries of the public downloads contract; routes/download_endpoints.h serves them,
// and the public Windows ZIP that packs both Windows files with an install note (companion_zip.h).
//
// The environment (Service::env) is read on every call and every call sees the files as they are on
// disk then; only digests (file_digests.h) and the last ZIP are kept, while their files stay
// unchanged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_object.h"
#include "tarvel/merchant/downloads/download_file.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kLinuxCompanionPlatform = "linux-amd64";
inline constexpr std::string_view kWindowsCompanionPlatform = "windows-amd64";
inline constexpr std::string_view kCompanionDownloadDirVariable = "TARVEL_COMPANION_DOWNLOAD_DIR";
inline constexpr std::string_view kPublicCompanionZipURL =
    "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip";
inline constexpr std::string_view kCompanionZipFilename = "tarvel_wallet_companion_windows_amd64.zip";
inline constexpr std::string_view kCompanionRuntimeDLL = "murokcore.dll";
inline constexpr std::string_view kPublicRuntimeDLLURL = "/downloads/tarvel-wallet-companion/windows-amd64/murokcore.dll";

// Trimmed and lower-cased; "", "linux", "linux-x64", "linux-amd64" give linux-amd64; "win",
// "windows", "windows-x64", "win-amd64", "windows-amd64" give windows-amd64; any other name comes
// back trimmed and lower-cased (and is refused later).
std::string normalize_companion_platform(std::string_view name);

// The path of the running executable, as the kernel reports it. Error: "readlink /proc/self/exe:
// <reason>".
common::Result<std::filesystem::path> running_executable();

// TARVEL_COMPANION_DOWNLOAD_DIR, trimmed, when not blank; else "companion-downloads" beside the
// running executable. Error: "cannot locate running binary: <reason>".
common::Result<std::filesystem::path> companion_download_dir(const common::EnvLookup& env);

// One companion file as the manifests describe it.
struct CompanionArtifact {
  std::string platform;
  std::filesystem::path path;
  std::string filename;  // the name it is offered under
  std::string source;    // the file's own name on disk
  std::int64_t size = 0;
  std::string sha256;
  std::string download_url;
  std::string run_command;
  std::string windows_install_command;  // these four are empty on Linux
  std::string windows_runtime_dll;
  std::string windows_zip_download_url;
  std::string windows_zip_filename;
};

// An artifact with the file it was measured from, still open, so that a download sends the very
// bytes whose size and digest it announces.
struct CompanionFile {
  CompanionArtifact artifact;
  DownloadFile file;
};

// The platform a download path names: windows-amd64 when it holds "/windows-amd64/", else
// linux-amd64.
std::string_view companion_platform_of_path(std::string_view path);

// Whether a download path names the Windows runtime library (it ends with "/murokcore.dll").
bool names_companion_runtime_dll(std::string_view path);

// The folder of the Windows files inside the companion download folder `dir`.
std::filesystem::path windows_companion_folder(const std::filesystem::path& dir);

// "windows companion runtime dll not installed on relay: expected <expected>".
std::string companion_runtime_dll_missing(const std::filesystem::path& expected);

// `path` opened and hashed, so that a download sends the very bytes whose digest it announces;
// errors wrapped in `context`.
common::Result<std::pair<DownloadFile, std::string>> open_hashed_download(Service& service,
                                                                          const std::filesystem::path& path,
                                                                          std::string_view context);

// The companion of a normalised platform, opened and hashed. Errors: "cannot locate running binary:
// <reason>"; Linux: "cannot stat running binary", "cannot hash running binary: <reason>"; Windows:
// "windows companion binary not installed on relay: expected <path>; build with ..." and "cannot
// hash windows companion binary: <reason>"; any other platform: "unsupported companion platform
// <%q of the name>".
common::Result<CompanionFile> open_companion(Service& service, std::string_view platform);

// The member "linux" or "windows" of the public downloads contract for a normalised platform: its
// file's name, size, digest, public URL and run command (Windows: also its library, install command
// and ZIP), or {"error", "ok": false, "platform"} when the companion cannot be resolved.
common::JsonObject companion_platform_entry(Service& service, std::string_view platform);

// The merchant manifest of one companion file: the artifact with the build markers and the notes on
// how it is installed and what it never receives.
common::JsonObject companion_manifest(const CompanionArtifact& artifact);

// The 18 build markers shared by the companion and the wallet-app manifests.
void add_build_markers(common::JsonObject& object);

}  // namespace tarvel::merchant
