#pragma once
// The client companion offered for download beside the browser: the Linux build is this very
// executable (started with `client-scannerd` it is the companion), the Windows build and its
// runtime library are files dropped into the companion download folder. This module describes them
// (name, size, SHA-256, URL, commands), answers the merchant manifest, the merchant and the public
// downloads, the public Windows ZIP that packs both Windows files with an install note, and builds
// the per-platform entries of the public downloads contract (wallet_lite_contracts.h).
//
// Routes (GET only; any other method, HEAD included, gets 405 "method not allowed" before any
// credential is looked at):
//   /api/v1/client-companion/manifest?platform=   merchant; 200 the manifest, 404 {"error"}
//   /downloads/tarvel-companion/<platform>/<file>   merchant; the companion or its library
//   /downloads/tarvel-wallet-companion/<platform>/<file>   public; the same files
//   /downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip
//                                                   public; the ZIP (companion_zip.h)
// The merchant library route needs the Windows companion installed too; the public one does not.
// Every download answer carries the SHA-256 of the bytes it sends, taken from the file it serves.
//
// The environment (Service::env) is read on every request and every answer sees the files as they
// are on disk then; only digests (file_digests.h) and the last ZIP are kept, while their files stay
// unchanged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_server.h"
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

// The 18 build markers shared by the companion and the wallet-app manifests.
void add_build_markers(common::JsonObject& object);

void handle_client_companion_manifest(Service& service, common::http::Exchange& exchange);
void handle_client_companion_download(Service& service, common::http::Exchange& exchange);
void handle_public_companion_download(Service& service, common::http::Exchange& exchange);
void handle_public_companion_zip(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
