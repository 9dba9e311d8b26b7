/*
 * Finds the node/miner package installed for each platform and writes the two JSON manifests that
 * describe them. miner_downloads_for builds the platform table with its candidate paths,
 * resolve_miner_package picks the first candidate that is a regular file, and platform_entry adds
 * size and digest for the write_json overloads. The digest cache in the service's feature state is
 * the one thing that outlives a call. A missing package does not fail a manifest: it travels as an
 * error inside its entry.
 */
#include "tarvel/merchant/chainview/miner_downloads.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/strings.h"
#include "tarvel/merchant/chainview/vorn_markers.h"
#include "tarvel/merchant/downloads/file_digests.h"

namespace tarvel::merchant {

namespace {

// An empty lookup function, an unset variable and a blank value all give an empty string, so
// callers need to test for nothing else.
std::string env_text(const params::EnvLookup& env, const std::string& name) {
  const std::optional<std::string> value = env ? env(name) : std::nullopt;
  return value ? std::string(common::trim_space(*value)) : std::string();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts. A path that cannot be
  // examined, such as a missing one, answers false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Size and digest of a found package; either is left out when it cannot be read.
void describe_file(Service& service, MinerPlatformEntry& entry) {
  // Without a package the path is empty, and there is nothing to measure or hash.
  if (!entry.ok()) return;
  struct stat st {};
  // Size and digest are filled independently, so failing to get one still leaves the other in the
  // manifest.
  if (::stat(entry.package.path.c_str(), &st) == 0) entry.size_bytes = st.st_size;
  if (auto digest = service.feature_state<FileDigestCache>().file_sha256_hex(entry.package.path))
    entry.sha256 = std::move(*digest);
}

MinerPlatformEntry platform_entry(Service& service, const MinerDownload& download) {
  // The package is looked up by platform name, which builds the table again, so the environment is
  // read anew for each entry.
  MinerPlatformEntry entry{.download = download, .package = resolve_miner_package(service.env(), download.platform)};
  describe_file(service, entry);
  return entry;
}

}  // namespace

std::filesystem::path miner_download_dir(const params::EnvLookup& env) {
  if (std::string dir = env_text(env, "TARVEL_SURFACE_MINER_DOWNLOAD_DIR"); !dir.empty()) return dir;
  std::error_code error;
  // On Linux this link names the running executable. The overload with an error code reports
  // failure instead of throwing, which lets the relative folder below serve as the fallback.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return "surface-node-miner";
  return executable.parent_path() / "surface-node-miner";
}

std::vector<MinerDownload> miner_downloads_for(const params::EnvLookup& env) {
  const std::filesystem::path dir = miner_download_dir(env);
  // Builds one table row. `variables` must not be empty, since its first name is the one shown in
  // the not-installed message.
  const auto download = [&](std::string platform, std::string label, std::string kind, std::string filename,
                        std::string content_type, std::vector<std::string> variables,
                        std::vector<std::string_view> files) {
    // platform and filename are copied rather than moved: the initializers run in order, and
    // download_url still reads both.
    MinerDownload s{.platform = platform,
                        .label = std::move(label),
                        .kind = std::move(kind),
                        .filename = filename,
                        .download_url = std::string(kMinerDownloadPrefix) + platform + "/" + filename,
                        .content_type = std::move(content_type),
                        .env_var = variables.front(),
                        .candidates = {}};
    // Paths from the environment go ahead of the folder's files, so a configured package wins over
    // one dropped into the folder. An unset variable leaves an empty candidate, which
    // resolve_miner_package skips.
    for (const std::string& variable : variables) s.candidates.push_back(env_text(env, variable));
    for (std::string_view file : files) s.candidates.push_back((dir / file).string());
    return s;
  };
  // The order of the files is their preference: the Windows "full_clean_reset" zip is chosen
  // before the "latest" one when both exist, though it is still offered under the "latest" name.
  // The order of the rows matters too, because windows_miner_manifest takes the first as Windows.
  return {
      download("windows-amd64", "Windows x64 Surface miner", "windows surface node/miner zip",
           "tarvel_surface_node_miner_windows_amd64_latest.zip", "application/zip",
           {"TARVEL_SURFACE_MINER_WINDOWS_AMD64_ZIP", "TARVEL_SURFACE_MINER_DOWNLOAD_ZIP"},
           {"tarvel_surface_node_miner_windows_amd64_cr5t15_full_clean_reset.zip",
            "tarvel_surface_node_miner_windows_amd64_cr5t13_download_hub.zip",
            "tarvel_surface_node_miner_windows_amd64_cr5t12_windows_compat.zip",
            "tarvel_surface_node_miner_windows_amd64_latest.zip",
            "tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix11.zip",
            "tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix9.zip"}),
      download("linux-amd64", "Linux x64 Surface miner", "linux surface node/miner tar.gz",
           "tarvel_surface_node_miner_linux_amd64_latest.tar.gz", "application/gzip",
           {"TARVEL_SURFACE_MINER_LINUX_AMD64_TGZ"},
           {"tarvel_surface_node_miner_linux_amd64_cr5t15_full_clean_reset.tar.gz",
            "tarvel_surface_node_miner_linux_amd64_cr5t13_download_hub.tar.gz",
            "tarvel_surface_node_miner_linux_amd64_latest.tar.gz"}),
      download("macos-arm64", "macOS Apple Silicon Surface miner", "macOS arm64 surface node/miner tar.gz",
           "tarvel_surface_node_miner_macos_arm64_latest.tar.gz", "application/gzip",
           {"TARVEL_SURFACE_MINER_MACOS_ARM64_TGZ"},
           {"tarvel_surface_node_miner_macos_arm64_cr5t13_download_hub.tar.gz",
            "tarvel_surface_node_miner_macos_arm64_latest.tar.gz"}),
      download("macos-amd64", "macOS Intel Surface miner", "macOS amd64 surface node/miner tar.gz",
           "tarvel_surface_node_miner_macos_amd64_latest.tar.gz", "application/gzip",
           {"TARVEL_SURFACE_MINER_MACOS_AMD64_TGZ"},
           {"tarvel_surface_node_miner_macos_amd64_cr5t13_download_hub.tar.gz",
            "tarvel_surface_node_miner_macos_amd64_latest.tar.gz"}),
  };
}

std::string_view miner_platform_from_path(std::string_view path) {
  // The slashes on both sides are part of the match, so "/a/linux-amd64" without a closing slash
  // falls through to windows-amd64. When a path holds several platforms, the order of the tests
  // decides, not their position in the path.
  const auto has = [path](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (has("/linux-amd64/")) return "linux-amd64";
  if (has("/macos-arm64/") || has("/darwin-arm64/")) return "macos-arm64";
  if (has("/macos-amd64/") || has("/darwin-amd64/")) return "macos-amd64";
  return "windows-amd64";
}

ResolvedPackage resolve_miner_package(const params::EnvLookup& env, std::string_view platform) {
  // Just the request is normalised: " Linux-AMD64 " finds "linux-amd64", so the names in the table
  // must themselves stay lower-case.
  const std::string wanted = common::to_lower(common::trim_space(platform));
  for (const MinerDownload& download : miner_downloads_for(env)) {
    if (download.platform != wanted) continue;
    for (const std::string& candidate : download.candidates) {
      std::string path(common::trim_space(candidate));
      // Only regular files: a pipe or a device named here would hold a manifest up forever.
      if (!path.empty() && is_regular_file(path)) return {.path = std::move(path), .filename = download.filename, .error = {}};
    }
    // The platform is known but no candidate exists. The filename stays set, which tells this case
    // from an unknown platform. The message names one variable even for Windows, which reads two.
    return {.path = {},
            .filename = download.filename,
            .error = common::Error(fmt::format("{} package not installed; set {} or copy package into {}",
                                               download.platform, download.env_var, miner_download_dir(env).string()))};
  }
  // The message repeats the caller's text as given, not the trimmed, lower-case form used for the
  // comparison.
  return {.path = {}, .filename = {}, .error = common::Error("unsupported surface miner platform: " + std::string(platform))};
}

// Keys in ascending order, as every map-shaped answer.
void write_json(common::JsonWriter& w, const MinerPlatformEntry& e) {
  // Optional keys are written at their sorted places, "error" after "download_url" and "sha256"
  // after "platform". A new key has to be slotted in by name, not appended.
  w.begin_object().field("content_type", e.download.content_type).field("download_url", e.download.download_url);
  if (e.package.error) w.field("error", e.package.error->message());
  w.field("filename", e.package.filename)
      .field("kind", e.download.kind)
      .field("label", e.download.label)
      .field("ok", e.ok())
      .field("platform", e.download.platform);
  if (e.sha256) w.field("sha256", *e.sha256);
  if (e.size_bytes) w.field("size_bytes", *e.size_bytes);
  w.field("status", e.ok() ? "available" : "unavailable").end_object();
}

void write_json(common::JsonWriter& w, const MinerDownloadHub& m) {
  bool any = false;
  // Worked out before writing starts, because "ok" comes ahead of the platforms. An empty list
  // gives false.
  for (const MinerPlatformEntry& entry : m.platforms) any = any || entry.ok();
  w.begin_object()
      .field("compat_marker", kVornCompatMarker)
      .field("download_hub_marker", kVornDownloadHubMarker)
      .field("kind", "surface-node-miner-download-hub")
      .field("macos_note",
             "macOS packages are served when native macOS amd64/arm64 artifacts are built on a macOS host and copied "
             "into the download directory or configured by env var.")
      .field("marker", kVornSurfaceMinerMarker)
      .field("ok", any)
      .field("platforms", m.platforms)
      .field("secret_boundary",
             "download-only; packages contain public miner/node software and README, never mnemonic or spend keys")
      .field("self_sync_marker", kVornSelfSyncMarker)
      .end_object();
}

void write_json(common::JsonWriter& w, const WindowsMinerManifest& m) {
  // The top level describes Windows, and "ok" speaks for it alone: with just the Linux package
  // installed this manifest says false while the hub says true. The state of the other platforms
  // appears under "platforms".
  w.begin_object()
      .field("compat_marker", kVornCompatMarker)
      .field("download_hub_marker", kVornDownloadHubMarker)
      .field("download_url", m.windows.download.download_url);
  if (m.windows.package.error) w.field("error", m.windows.package.error->message());
  w.field("filename", m.windows.download.filename)
      .field("kind", "surface-node-miner")
      .field("marker", kVornSurfaceMinerMarker)
      .field("ok", m.windows.ok())
      .field("platform", m.windows.download.platform)
      .field("platforms", m.platforms)
      .field("secret_boundary",
             "download-only; package contains public miner/node software and README, never mnemonic or spend keys")
      .field("self_sync_marker", kVornSelfSyncMarker);
  if (m.windows.sha256) w.field("sha256", *m.windows.sha256);
  if (m.windows.size_bytes) w.field("size_bytes", *m.windows.size_bytes);
  w.end_object();
}

MinerDownloadHub miner_download_hub(Service& service) {
  MinerDownloadHub hub;
  // Entries keep the table's order, so index 0 is windows-amd64 and index 2 is macos-arm64.
  for (const MinerDownload& download : miner_downloads_for(service.env()))
    hub.platforms.push_back(platform_entry(service, download));
  return hub;
}

WindowsMinerManifest windows_miner_manifest(Service& service) {
  const std::vector<MinerDownload> downloads = miner_downloads_for(service.env());
  // front() relies on Windows being the table's first row. Windows is described here and again in
  // the loop below; the digest cache spares the second hashing while the file stays unchanged.
  WindowsMinerManifest manifest{.windows = platform_entry(service, downloads.front()), .platforms = {}};
  for (const MinerDownload& download : downloads) manifest.platforms.push_back(platform_entry(service, download));
  return manifest;
}

}  // namespace tarvel::merchant
