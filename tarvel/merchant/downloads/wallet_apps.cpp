/*
 * Finds the two wallet packages on disk, matches request paths to them and builds the manifest
 * that lists them. Folders and mirrors come from the environment, with the executable's folder and
 * the request's own origin as fallbacks. For the manifest, each package becomes an item with its
 * mirror links and then either its digest and size or the reason it cannot be offered. Digests go
 * through the service's shared FileDigestCache, so an unchanged, settled package is not read again
 * for each manifest.
 */
#include "tarvel/merchant/downloads/wallet_apps.h"

#include <fmt/format.h>

#include "common/json_object.h"
#include "common/strings.h"
#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/downloads/download_file.h"

namespace tarvel::merchant {
namespace {

using common::JsonMember;
using common::JsonObject;

constexpr std::string_view kExtensionKind = "browser-extension";
constexpr std::string_view kDesktopKind = "desktop-app";

// An empty lookup function, an unset variable and a blank one all give an empty string, so callers
// need only one test for "not configured".
std::string trimmed_env(const common::EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = env ? env(std::string(name)) : std::nullopt;
  return value ? std::string(common::trim_space(*value)) : std::string();
}

// The running executable's folder, or "." when it cannot be found.
std::filesystem::path executable_dir() {
  auto executable = running_executable();
  return executable ? executable->parent_path() : std::filesystem::path(".");
}

std::string display_name(const WalletApp& app) {
  if (app.kind == kDesktopKind) return "Tarvel Windows App";
  if (app.kind == kExtensionKind) return "Tarvel Browser Extension";
  return app.filename;
}

// The members common to both outcomes come first; then either sha256 and size_bytes are added with
// ok true, or error and expected_path with ok false. A package that cannot be read therefore
// spoils its own item and not the whole manifest.
JsonObject item(const WalletApp& app, std::span<const std::string> mirror_bases, FileDigestCache& digests) {
  JsonObject entry{
      {"description", app.description},
      {"display_name", display_name(app)},
      {"download_url", app.url_path},
      {"filename", app.filename},
      {"kind", app.kind},
      {"mirrors", JsonMember::nested(wallet_app_mirror_urls(mirror_bases, app.url_path))},
      {"platform", app.platform},
  };
  const auto failed = [&](std::string error) {
    entry.insert({{"error", std::move(error)}, {"expected_path", app.path.string()}, {"ok", false}});
    return entry;
  };
  // Asked first so that a missing package gets the plain message. If the file goes away between
  // this test and the open, the item reports the open error instead.
  if (!regular_file_exists(app.path)) return failed("artifact not installed on this relay");
  auto file = DownloadFile::open(app.path);
  if (!file) return failed("cannot hash artifact: " + file.error().message());
  auto digest = file->sha256_hex(digests);
  if (!digest) return failed("cannot hash artifact: " + digest.error().message());
  // The size comes from the status of the same open file the digest was taken of, so the two
  // belong together even if the name is given to another file meanwhile.
  entry.insert({{"ok", true}, {"sha256", std::move(*digest)}, {"size_bytes", std::int64_t(file->status().st_size)}});
  return entry;
}

}  // namespace

std::filesystem::path wallet_app_download_dir(const common::EnvLookup& env) {
  if (std::string dir = trimmed_env(env, kWalletAppDownloadDirVariable); !dir.empty()) return dir;
  return executable_dir() / "wallet-app-downloads";
}

std::vector<WalletApp> wallet_app_artifacts(const common::EnvLookup& env) {
  const std::filesystem::path companion_dir =
      companion_download_dir(env).value_or(std::filesystem::path(".") / "companion-downloads");
  return {
      WalletApp{.kind = std::string(kExtensionKind),
                .platform = "chromium-extension",
                .path = wallet_app_download_dir(env) / "extension" / "tarvel-extension.zip",
                .filename = "tarvel-extension.zip",
                .url_path = "/downloads/tarvel/extension/tarvel-extension.zip",
                .description = "Tarvel Browser Extension bridge. It connects the dashboard to the local Windows App "
                               "engine on 127.0.0.1:28777; it is not the engine by itself."},
      WalletApp{.kind = std::string(kDesktopKind),
                .platform = "windows-amd64",
                .path = companion_dir / "tarvel_windows_companion_buildfix14cr5t2.tgz",
                .filename = "tarvel_windows_companion_buildfix14cr5t2.tgz",
                .url_path = "/companion-downloads/tarvel_windows_companion_buildfix14cr5t2.tgz",
                .description = "CR5T2 Tarvel Windows companion package. TGZ contains tarvel_windows_amd64_companion.exe "
                               "and murokcore.dll; public URL must be served by nginx static /companion-downloads/ "
                               "route, not dashboard HTML fallback."},
  };
}

std::optional<std::size_t> wallet_app_for_path(std::span<const WalletApp> apps, std::string_view path) {
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const WalletApp& app = apps[i];
    // Only the end of the path counts for the current names, so "/x/tarvel-extension.zip" matches
    // under any folder, while "/x/xtarvel-extension.zip" fails for want of the "/" before the
    // name. The two older zip names may stand anywhere in the path and are tied to a kind, since
    // they hold neither app's present file name.
    const bool named = path.ends_with(app.url_path) || path.ends_with("/" + app.filename) ||
                       (path.find("tarvel_browser_extension_buildfix14k.zip") != std::string_view::npos &&
                        app.kind == kExtensionKind) ||
                       (path.find("tarvel_desktop_windows_amd64_buildfix14k.zip") != std::string_view::npos &&
                        app.kind == kDesktopKind);
    if (named) return i;
  }
  return std::nullopt;
}

std::vector<std::string> configured_mirror_bases(const common::EnvLookup& env) {
  std::string list = trimmed_env(env, kWalletAppMirrorsVariable);
  if (list.empty()) list = trimmed_env(env, kDownloadMirrorsVariable);
  std::vector<std::string> bases;
  // The bound is <= so that the piece after the last comma is visited too, even when empty. With
  // "a/, ,b" (size 6) the pieces start at 0, 3 and 5 and give "a" and "b"; start then becomes 7
  // and the loop ends.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string_view base = common::trim_space(std::string_view(list).substr(start, comma - start));
    while (base.ends_with('/')) base.remove_suffix(1);
    if (!base.empty()) bases.emplace_back(base);
    start = comma + 1;
  }
  return bases;
}

std::vector<std::string> wallet_app_mirror_bases(const common::EnvLookup& env, const common::http::Request& request,
                                                 const TrustedProxies& proxies) {
  std::vector<std::string> bases = configured_mirror_bases(env);
  // A configured list wins outright: the request's host and forwarded fields are then not looked
  // at.
  if (!bases.empty()) return bases;
  std::string scheme = request.tls ? "https" : "http";
  std::string host(request.headers.get("Host").value_or(""));
  // Any client can send the X-Forwarded fields, so they count only from a trusted proxy; otherwise
  // a request could choose the host of the links it is given. Each field replaces its own part
  // alone, so a blank one leaves the request's scheme or host in place.
  if (request_from_trusted_proxy(request, proxies)) {
    if (const auto proto = common::trim_space(request.headers.get("X-Forwarded-Proto").value_or("")); !proto.empty()) {
      scheme = std::string(proto);
    }
    if (const auto forwarded = common::trim_space(request.headers.get("X-Forwarded-Host").value_or(""));
        !forwarded.empty()) {
      host = std::string(forwarded);
    }
  }
  if (!host.empty()) bases.push_back(scheme + "://" + host);
  return bases;
}

std::vector<std::string> wallet_app_mirror_urls(std::span<const std::string> bases, std::string_view url_path) {
  // Without a base the link stays relative, so it leads to the host the manifest came from.
  if (bases.empty()) return {std::string(url_path)};
  std::vector<std::string> urls;
  for (std::string_view base : bases) {
    while (base.ends_with('/')) base.remove_suffix(1);
    urls.push_back(std::string(base) + std::string(url_path));
  }
  return urls;
}

JsonObject wallet_apps_manifest(Service& service, std::span<const std::string> mirror_bases) {
  std::vector<JsonObject> items;
  for (const WalletApp& app : wallet_app_artifacts(service.env()))
    items.push_back(item(app, mirror_bases, service.feature_state<FileDigestCache>()));
  // The outer ok stays true even when no package is installed; whether a package can be had is
  // told by the ok of its item.
  JsonObject manifest{
      {"download_model",
       "read-only vault authorization is default; browser extension is a bridge and Windows App is the local "
       "decrypt/sign engine"},
      {"items", JsonMember::nested(std::move(items))},
      {"mirror_env",
       fmt::format("{}=https://mirror-a.example.org/tarvel,https://mirror-b.example.org/tarvel,"
                   "https://mirror-c.example.org/tarvel",
                   kWalletAppMirrorsVariable)},
      {"ok", true},
      {"secret_boundary",
       "downloads are public wallet app packages; 24-word mnemonic/scanner/spend keys are never uploaded to mirrors or "
       "VPS"},
  };
  add_build_markers(manifest);
  return manifest;
}

}  // namespace tarvel::merchant
