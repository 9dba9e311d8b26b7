#pragma once
// The two wallet-app packages that merchants can hand on (a browser extension and a Windows desktop
// package): where they lie and the merchant manifest that describes them with their mirrors. Their
// routes are routes/download_endpoints.h.
//
// The environment (Service::env) is read on every call.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"
#include "common/json_object.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kWalletAppDownloadDirVariable = "TARVEL_WALLET_APP_DOWNLOAD_DIR";
inline constexpr std::string_view kWalletAppMirrorsVariable = "TARVEL_WALLET_APP_MIRRORS";
inline constexpr std::string_view kDownloadMirrorsVariable = "TARVEL_DOWNLOAD_MIRRORS";

struct WalletApp {
  std::string kind;      // "browser-extension" or "desktop-app"
  std::string platform;  // "chromium-extension" or "windows-amd64"
  std::filesystem::path path;
  std::string filename;
  std::string url_path;
  std::string description;
};

// TARVEL_WALLET_APP_DOWNLOAD_DIR, trimmed, when not blank; else "wallet-app-downloads" beside the
// running executable, or in "." when the executable's path is unknown.
std::filesystem::path wallet_app_download_dir(const common::EnvLookup& env);

// The browser extension, then the desktop package (which lies in the companion download folder, or
// "./companion-downloads" when the executable's path is unknown).
std::vector<WalletApp> wallet_app_artifacts(const common::EnvLookup& env);

// The index of the first app of `apps` that `path` names: the path ends with its URL path, or with
// "/" and its file name, or holds "tarvel_browser_extension_buildfix14k.zip" and the app is the
// extension, or "tarvel_desktop_windows_amd64_buildfix14k.zip" and it is the desktop package.
std::optional<std::size_t> wallet_app_for_path(std::span<const WalletApp> apps, std::string_view path);

// The mirror list as the two variables give it: TARVEL_WALLET_APP_MIRRORS, or when blank
// TARVEL_DOWNLOAD_MIRRORS, split at ",", each piece trimmed of white space and then of trailing
// "/", empty pieces dropped, order and repeats kept.
std::vector<std::string> configured_mirror_bases(const common::EnvLookup& env);

// The mirror bases for a request: the configured ones; without any, the request's own origin
// ("https" over TLS, else "http", "://" and the Host), where X-Forwarded-Proto and X-Forwarded-Host
// (trimmed, when not empty) stand in for scheme and host only when the peer is a trusted proxy.
// Empty when there is no configured base and no host.
std::vector<std::string> wallet_app_mirror_bases(const common::EnvLookup& env, const common::http::Request& request,
                                                 const TrustedProxies& proxies);

// Each base followed by `url_path`; [url_path] alone when there is no base.
std::vector<std::string> wallet_app_mirror_urls(std::span<const std::string> bases, std::string_view url_path);

// The merchant manifest: every app with its mirrors (of `mirror_bases`), and its size and digest when
// installed or why it is not, with the build markers.
common::JsonObject wallet_apps_manifest(Service& service, std::span<const std::string> mirror_bases);

}  // namespace tarvel::merchant
