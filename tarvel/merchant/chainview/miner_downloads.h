#pragma once
// The download hub of the node/miner packages: four platforms whose packages are dropped into a
// download folder or named by environment variables, and the two public manifests that describe
// them (name, size, SHA-256, URL, availability). The routes that answer the manifests and serve the
// packages are routes/chain_view_endpoints.h.
//
// The environment (Service::env) is read on every call, and each call sees the packages as they are
// on disk at that moment; only their digests are kept, while the files stay unchanged
// (file_digests.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kMinerDownloadPrefix = "/downloads/tarvel/surface-node-miner/";

struct MinerDownload {
  std::string platform;
  std::string label;
  std::string kind;
  std::string filename;  // the name the package is offered under
  std::string download_url;
  std::string content_type;
  std::string env_var;  // named in the not-installed message
  std::vector<std::string> candidates;  // paths tried in order
};

// TARVEL_SURFACE_MINER_DOWNLOAD_DIR (trimmed) when set, else "surface-node-miner" beside the
// running executable (or in the working directory when the executable's path is unknown).
std::filesystem::path miner_download_dir(const params::EnvLookup& env);

// The four platforms, windows-amd64, linux-amd64, macos-arm64, macos-amd64, in that order.
std::vector<MinerDownload> miner_downloads_for(const params::EnvLookup& env);

// The platform a download path names: linux-amd64, macos-arm64 (also "/darwin-arm64/"),
// macos-amd64 (also "/darwin-amd64/"), else windows-amd64.
std::string_view miner_platform_from_path(std::string_view path);

struct ResolvedPackage {
  std::string path;      // empty when none was found
  std::string filename;  // the name the package is offered under; empty for an unknown platform
  std::optional<common::Error> error;
};

// The first candidate of the platform (lower-cased, trimmed) that names an existing regular file.
// Errors: "unsupported surface miner platform: <name>", "<platform> package not installed; set
// <variable> or copy package into <download folder>".
ResolvedPackage resolve_miner_package(const params::EnvLookup& env, std::string_view platform);

// One platform as both manifests describe it: its download, the package found (or why none), and
// the package's size and digest, each left out when it cannot be read.
struct MinerPlatformEntry {
  MinerDownload download;
  ResolvedPackage package;
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::string> sha256{};

  bool ok() const { return !package.error; }
};
// Keys in ascending order, as every map-shaped answer.
void write_json(common::JsonWriter& writer, const MinerPlatformEntry& entry);

// The hub manifest: the four platforms, "ok" when any package is installed.
struct MinerDownloadHub {
  std::vector<MinerPlatformEntry> platforms;
};
void write_json(common::JsonWriter& writer, const MinerDownloadHub& hub);
MinerDownloadHub miner_download_hub(Service& service);

// The Windows package's manifest, with the four platforms beside it.
struct WindowsMinerManifest {
  MinerPlatformEntry windows;
  std::vector<MinerPlatformEntry> platforms;
};
void write_json(common::JsonWriter& writer, const WindowsMinerManifest& manifest);
WindowsMinerManifest windows_miner_manifest(Service& service);

}  // namespace tarvel::merchant
