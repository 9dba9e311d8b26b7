/*
 * Serves the companion binary, its runtime library, a ZIP built around both and the wallet-app
 * packages, along with JSON manifests of what is on offer. Each download handler runs its guards,
 * resolves the request to a file, opens it and only then builds the headers, so a failure up to
 * that point gets an error answer without download headers. File downloads end in serve_download,
 * which sends from the opened file; the ZIP is sent from memory. The digest cache and the archive
 * cache are feature state of the service and outlast a request.
 */
#include "tarvel/merchant/routes/download_endpoints.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/form_input.h"
#include "common/http_content.h"
#include "common/http_mux.h"
#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/downloads/companion_zip.h"
#include "tarvel/merchant/downloads/download_file.h"
#include "tarvel/merchant/downloads/wallet_apps.h"
#include "tarvel/merchant/downloads/wallet_lite_markers.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

// Sent with each wallet-app download, whichever package the path names. It is not read from the
// package, so replacing a file on disk changes the SHA-256 header but not this one.
constexpr std::string_view kWalletAppBuildVersion = "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1";

// Answers with the opened file as `info` describes it (its modification time set here), with byte
// ranges and conditional requests; a read failure answers 500 with its reason.
void serve_download(Exchange& exchange, const DownloadFile& file, common::http::ContentInfo info) {
  const struct stat& st = file.status();
  info.modified = common::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (auto served = common::http::serve_open_file(exchange, file.fd(), file.path(), info, std::uint64_t(st.st_size));
      !served) {
    write_err(exchange, 500, served.error().message());
  }
}

// Shared by the public binary and the public library. The caller passes the digest of the bytes it
// is about to send, which for the library is the library's own and not the companion's.
void set_public_headers(common::http::Headers& h, std::string_view platform, std::string_view sha256) {
  h.set("X-Tarvel-Wallet-Onboarding", kWalletOnboardingMarker);
  h.set("X-Tarvel-Companion-Download-Portal", kCompanionDownloadPortalMarker);
  h.set("X-Tarvel-Companion-Platform", platform);
  h.set("X-Tarvel-Companion-SHA256", sha256);
  h.set("X-Tarvel-Secret-Boundary", kNoSeedCustodyMarker);
}

// Leaves the modification time and entity tag empty: serve_download fills in the time, and the ZIP
// handler sets both. The name goes between the quotes unescaped, so it must not contain a double
// quote; a name of app.bin gives attachment; filename="app.bin".
common::http::ContentInfo attachment(std::string_view content_type, std::string_view filename) {
  common::http::ContentInfo info{.content_type = std::string(content_type), .modified = {}, .etag = {}};
  info.headers.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
  return info;
}

// The runtime library at `path` answered with the headers `set_headers` adds to those of every
// download, or the error answers of a missing or unreadable library; `missing` ends the message of
// a missing one.
template <typename SetHeaders>
void serve_runtime_dll(Service& service, Exchange& exchange, const std::filesystem::path& path,
                       std::string_view missing, SetHeaders set_headers) {
  // Checked apart from the open below so that an absent library gets its own message, with the
  // caller's hint after it. A library that exists but cannot be opened or hashed also answers 404,
  // with the reason of that failure.
  if (!regular_file_exists(path))
    return write_err(exchange, 404, companion_runtime_dll_missing(path) + std::string(missing));
  auto opened = open_hashed_download(service, path, "cannot hash windows companion runtime dll");
  if (!opened) return write_err(exchange, 404, opened.error().message());
  common::http::ContentInfo info = attachment("application/octet-stream", kCompanionRuntimeDLL);
  set_headers(info.headers, opened->second);
  serve_download(exchange, opened->first, std::move(info));
}

}  // namespace

void handle_client_companion_manifest(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange) || !require_merchant(service, exchange)) return;
  // A request without the parameter is normalised as an empty string, so the platform it ends up
  // with is decided by the normaliser and not here.
  const std::string platform =
      normalize_companion_platform(common::query_value(exchange.request().query, "platform").value_or(""));
  // Opens the companion even though just its description is sent, so one that cannot be opened
  // answers 404 instead of a manifest.
  auto companion = open_companion(service, platform);
  if (!companion) return write_err(exchange, 404, companion.error().message());
  write_json(exchange, 200, companion_manifest(companion->artifact));
}

void handle_client_companion_download(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange) || !require_merchant(service, exchange)) return;
  const std::string path = common::http::decoded_path(exchange.request());
  auto companion = open_companion(service, companion_platform_of_path(path));
  if (!companion) return write_err(exchange, 404, companion.error().message());
  const CompanionArtifact& a = companion->artifact;
  // Captures the artifact by reference, which holds because companion outlives both uses below.
  // The digest is a parameter since the same headers go out with the binary and with the library,
  // each with its own.
  const auto set_headers = [&a](common::http::Headers& h, std::string_view sha256) {
    h.set("X-Tarvel-Companion-Version", "buildfix14cr5t2-download-link-static-route-v1");
    h.set("X-Tarvel-Companion-Platform", a.platform);
    h.set("X-Tarvel-Companion-SHA256", sha256);
    h.set("X-Tarvel-Secret-Boundary", "binary-download-only-no-mnemonic");
  };
  // Tested after the companion is opened because the library is looked for in the folder of the
  // companion's file: a companion at d/app.exe makes it d/ plus the library's name.
  if (names_companion_runtime_dll(path))
    return serve_runtime_dll(service, exchange, a.path.parent_path() / kCompanionRuntimeDLL, "", set_headers);
  common::http::ContentInfo info = attachment("application/octet-stream", a.filename);
  set_headers(info.headers, a.sha256);
  serve_download(exchange, companion->file, std::move(info));
}

void handle_public_companion_download(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  const std::string path = common::http::decoded_path(exchange.request());
  // Tested before any companion is opened, the reverse of the merchant route. The folder is worked
  // out from the environment instead of from an artifact, so the library can be served on its own.
  if (names_companion_runtime_dll(path)) {
    auto dir = companion_download_dir(service.env());
    if (!dir) return write_err(exchange, 404, dir.error().message());
    return serve_runtime_dll(service, exchange, windows_companion_folder(*dir) / kCompanionRuntimeDLL,
                             "; copy dist/client-companion/windows-amd64/murokcore.dll there",
                             [](common::http::Headers& h, std::string_view sha256) {
                               set_public_headers(h, kWindowsCompanionPlatform, sha256);
                               h.set("X-Tarvel-CR5T19B", kWindowsDeployFixMarker);
                             });
  }
  auto companion = open_companion(service, companion_platform_of_path(path));
  if (!companion) return write_err(exchange, 404, companion.error().message());
  const CompanionArtifact& a = companion->artifact;
  common::http::ContentInfo info = attachment("application/octet-stream", a.filename);
  set_public_headers(info.headers, a.platform, a.sha256);
  serve_download(exchange, companion->file, std::move(info));
}

void handle_public_companion_zip(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange)) return;
  auto companion = open_companion(service, kWindowsCompanionPlatform);
  if (!companion) return write_err(exchange, 404, companion.error().message());
  const std::filesystem::path dll_path = companion->artifact.path.parent_path() / kCompanionRuntimeDLL;
  // An absent library is a 404, while one that exists but fails to open is a 500 below.
  if (!regular_file_exists(dll_path)) return write_err(exchange, 404, companion_runtime_dll_missing(dll_path));
  auto dll = DownloadFile::open(dll_path);
  if (!dll)
    return write_err(exchange, 500,
                     common::Error::wrap("cannot add runtime dll to zip", std::move(dll.error())).message());
  auto zip = service.feature_state<CompanionZipCache>().archive(
      companion->file, *dll, companion_zip_readme(service.config().app_url), service.now());
  if (!zip) return write_err(exchange, 500, zip.error().message());

  common::http::ContentInfo info = attachment("application/zip", kCompanionZipFilename);
  // The archive has no file of its own here, so its build time serves as the modification time and
  // its digest, in the double quotes HTTP demands, as the entity tag: a digest of ab12 gives
  // "ab12".
  info.modified = zip->built_at;
  info.etag = "\"" + zip->sha256 + "\"";
  info.headers.set("X-Tarvel-CR5T19G", kCompanionZipInstallerMarker);
  info.headers.set("X-Tarvel-Companion-ZIP-SHA256", zip->sha256);
  info.headers.set("X-Tarvel-Secret-Boundary", kNoSeedCustodyMarker);
  common::http::serve_content(exchange, info, *zip->bytes);
}

void handle_wallet_apps_manifest(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange) || !require_merchant(service, exchange)) return;
  const std::vector<std::string> bases =
      wallet_app_mirror_bases(service.env(), exchange.request(), service.trusted_proxies());
  write_json(exchange, 200, wallet_apps_manifest(service, bases));
}

void handle_wallet_apps_download(Service& service, Exchange& exchange) {
  if (!allow_only_get(exchange) || !require_merchant(service, exchange)) return;
  const std::string path = common::http::decoded_path(exchange.request());
  const std::vector<WalletApp> apps = wallet_app_artifacts(service.env());
  // The index points into apps, so the vector must stay unchanged while app is in use. An index of
  // 0 is a match: the test below asks whether there is a value, not whether it is zero.
  const std::optional<std::size_t> index = wallet_app_for_path(apps, path);
  if (!index) return write_err(exchange, 404, "wallet app artifact not found for path " + path);
  const WalletApp& app = apps[*index];
  if (!regular_file_exists(app.path)) {
    return write_err(exchange, 404, "wallet app artifact not installed on this relay: expected " + app.path.string());
  }
  auto file = DownloadFile::open(app.path);
  if (!file) return write_err(exchange, 500, "cannot hash wallet app artifact: " + file.error().message());
  // Hashes the opened file and not the path, so the digest in the header belongs to the file
  // object sent below even if the path comes to name another file meanwhile.
  auto digest = file->sha256_hex(service.feature_state<FileDigestCache>());
  if (!digest) return write_err(exchange, 500, "cannot hash wallet app artifact: " + digest.error().message());

  common::http::ContentInfo info{.content_type = "application/zip", .modified = {}, .etag = {}};
  info.headers.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", app.filename));
  info.headers.set("X-Tarvel-Wallet-App-Version", kWalletAppBuildVersion);
  info.headers.set("X-Tarvel-Wallet-App-Kind", app.kind);
  info.headers.set("X-Tarvel-Wallet-App-SHA256", *digest);
  info.headers.set("X-Tarvel-Secret-Boundary", "wallet-app-download-only-no-mnemonic");
  serve_download(exchange, *file, std::move(info));
}

}  // namespace tarvel::merchant
