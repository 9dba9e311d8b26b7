#pragma once
// The download hub of the node/miner packages: four platforms whose packages are dropped into a
// download folder or named by environment variables, two public manifests that describe them
// (name, size, SHA-256, URL, availability) and the download routes that serve them.
//
// Routes (public, GET only; any other method, HEAD included, gets 405 "method not allowed"):
//   /api/v1/vorn-chain/miner-downloads   200, the hub manifest
//   /api/v1/vorn-chain/miner-download    200, the Windows package manifest
//   13 package paths below kMinerDownloadPrefix (routes.cpp)
//                                        200 (or 206, 304, 416) with the platform's package, or 404
// The file name in a package path only selects the route: every path of a platform serves that
// platform's package under the platform's offered name.
//
// The environment (Service::env) is read on every request, and each request sees the packages as
// they are on disk at that moment; only their digests are kept, while the files stay unchanged
// (file_digests.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"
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

void handle_vorn_surface_miner_downloads_manifest(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_download_manifest(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_download(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
