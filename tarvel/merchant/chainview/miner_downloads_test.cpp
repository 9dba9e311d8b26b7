/*
 * Exercises the download hub from package lookup to HTTP answer. Two lookups are called directly;
 * the other tests put small files into a temporary folder, request the manifests and package
 * routes through the harness, and compare the answers with the bytes written. The fixture points
 * the download folder variable at that folder before each test. Files can be added or rewritten in
 * mid-test, because packages are looked up anew on each request.
 */
#include "tarvel/merchant/chainview/miner_downloads.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_content.h"
#include "common/json_reader.h"
#include "primitives/digest.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;

// The name every Windows package is offered under, and also one of the file names looked for in
// the folder.
constexpr std::string_view kWindowsLatest = "tarvel_surface_node_miner_windows_amd64_latest.zip";
// First among the Windows file names, so it wins over kWindowsLatest when both are in the folder.
constexpr std::string_view kWindowsReset = "tarvel_surface_node_miner_windows_amd64_cr5t15_full_clean_reset.zip";
const std::string kWindowsRoute = "/downloads/tarvel/surface-node-miner/windows-amd64/";

TEST(MinerDownloads, PlatformFromPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/downloads/tarvel/surface-node-miner/linux-amd64/x.tar.gz", "linux-amd64"},
      {"/a/macos-arm64/b", "macos-arm64"},
      {"/a/darwin-arm64/b", "macos-arm64"},
      {"/a/darwin-amd64/b", "macos-amd64"},
      {"/a/macos-amd64/b", "macos-amd64"},
      {"/a/linux-amd64/macos-arm64/", "linux-amd64"},  // the first rule wins
      {"/a/linux-amd64", "windows-amd64"},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/x.zip", "windows-amd64"},
  };
  for (const auto& [path, platform] : cases) EXPECT_EQ(miner_platform_from_path(path), platform) << path;

  // An empty lookup is accepted and reads as an environment with nothing set.
  const auto unknown = resolve_miner_package({}, "solaris");
  EXPECT_EQ(unknown.error->message(), "unsupported surface miner platform: solaris");
  EXPECT_EQ(unknown.filename, "");
}

class MinerDownloadRoutes : public testing::VornHarness {
 protected:
  void SetUp() override {
    VornHarness::SetUp();
    // The added spaces check that the variable is trimmed; otherwise no package put into the
    // folder would be found.
    env_["TARVEL_SURFACE_MINER_DOWNLOAD_DIR"] = " " + packages_.path().string() + " ";
  }
  std::filesystem::path put(std::string_view name, std::string_view content) {
    const auto path = packages_.path() / name;
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // request reads it. Binary mode keeps sizes and digests exact.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  boost::json::value manifest(const std::string& path) {
    const auto answer = get(path);
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot stand in a
    // function that returns a value.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return common::json::parse(answer.body).value();
  }
  static std::string digest(std::string_view content) {
    // Hashes the literal content directly, independent of the digest cache behind the routes.
    return common::to_hex(primitives::sha256(common::as_bytes(content)));
  }
  std::string not_installed(std::string_view platform, std::string_view variable) const {
    // Uses the folder without the spaces added in SetUp, so the message must show the trimmed
    // path.
    return fmt::format("{} package not installed; set {} or copy package into {}", platform, variable,
                       packages_.path().string());
  }

  common::testing::TempDir packages_;
};

TEST_F(MinerDownloadRoutes, NothingInstalled) {
  // An empty folder is a normal state for both manifests: they answer 200 and report the lack in
  // their fields.
  for (const char* path : {"/api/v1/vorn-chain/miner-downloads", "/api/v1/vorn-chain/miner-download"}) {
    const auto json = manifest(path);
    EXPECT_EQ(json.at("ok"), false) << path;
    const auto& platforms = json.at("platforms").as_array();
    ASSERT_EQ(platforms.size(), 4u);
    for (const auto& entry : platforms) {
      EXPECT_EQ(entry.at("status"), "unavailable");
      EXPECT_FALSE(entry.as_object().contains("sha256"));
    }
    EXPECT_EQ(platforms[2].at("platform"), "macos-arm64");
    EXPECT_EQ(std::string(platforms[2].at("error").as_string()),
              not_installed("macos-arm64", "TARVEL_SURFACE_MINER_MACOS_ARM64_TGZ"));
  }
  const auto windows = manifest("/api/v1/vorn-chain/miner-download");
  EXPECT_EQ(std::string(windows.at("error").as_string()),
            not_installed("windows-amd64", "TARVEL_SURFACE_MINER_WINDOWS_AMD64_ZIP"));
  EXPECT_EQ(windows.at("kind"), "surface-node-miner");
  // The URL is announced even while no package is there to download.
  EXPECT_EQ(std::string(windows.at("download_url").as_string()), kWindowsRoute + std::string(kWindowsLatest));

  // The package route, unlike the manifests, turns the same lookup error into a 404.
  const auto download = get("/downloads/tarvel/surface-node-miner/macos-arm64/"
                            "tarvel_surface_node_miner_macos_arm64_latest.tar.gz");
  EXPECT_EQ(download.status, 404u);
  EXPECT_EQ(std::string(common::json::parse(download.body).value().at("error").as_string()),
            not_installed("macos-arm64", "TARVEL_SURFACE_MINER_MACOS_ARM64_TGZ"));
}

TEST_F(MinerDownloadRoutes, CandidatesInOrderAndOneNameForEveryRouteOfAPlatform) {
  // Both contents are 14 bytes long, so the size cannot tell which file was chosen; the body and
  // the digest do.
  put(kWindowsLatest, "latest package");
  put(kWindowsReset, "reset package!");
  std::filesystem::create_directory(packages_.path() / "a-folder.zip");
  // Variables are tried before the folder's files. This one names something that exists but is a
  // directory, the next one names nothing, and the search must pass over both.
  env_["TARVEL_SURFACE_MINER_WINDOWS_AMD64_ZIP"] = (packages_.path() / "a-folder.zip").string();  // skipped
  env_["TARVEL_SURFACE_MINER_DOWNLOAD_ZIP"] = (packages_.path() / "missing.zip").string();         // skipped

  // The second name, "compilefix10", is not among the candidates. It still gets the package,
  // because the platform in the path decides what is served and the file name does not.
  for (std::string_view file : {kWindowsLatest, std::string_view("tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix10.zip")}) {
    const auto answer = get(kWindowsRoute + std::string(file));
    ASSERT_EQ(answer.status, 200u) << file << answer.body;
    EXPECT_EQ(answer.body, "reset package!");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/zip"},
        {"content-disposition", "attachment; filename=\"" + std::string(kWindowsLatest) + "\""},
        {"x-tarvel-surface-miner-version", "cr5t13-download-hub-windows-linux-macos-routes"},
        {"x-tarvel-surface-miner-marker", "TARVEL_CR5T10_VORN_SURFACE_MINER_MAP_DOWNLOAD=1"},
        {"x-tarvel-surface-miner-self-sync-marker", "TARVEL_CR5T11_VORN_MINER_SELF_SYNC_SIGNED_HEARTBEAT=1"},
        {"x-tarvel-surface-miner-compat-marker", "TARVEL_CR5T12_SURFACE_HEARTBEAT_WINDOWS_COMPAT=1"},
        {"x-tarvel-surface-miner-download-hub-marker", "TARVEL_CR5T13_VORN_MINER_DOWNLOAD_HUB=1"},
        {"x-tarvel-surface-miner-platform", "windows-amd64"},
        {"x-tarvel-surface-miner-sha256", digest("reset package!")},
        {"x-tarvel-secret-boundary", "surface-miner-download-only-no-mnemonic"},
    };
    for (const auto& [name, value] : headers) EXPECT_EQ(header(answer, name), value) << name;
  }

  const auto hub = manifest("/api/v1/vorn-chain/miner-downloads");
  EXPECT_EQ(hub.at("ok"), true);
  const auto& windows = hub.at("platforms").as_array()[0];
  EXPECT_EQ(windows.at("status"), "available");
  // data() can serve as a C string here because the view covers a whole literal.
  EXPECT_EQ(windows.at("filename"), kWindowsLatest.data());
  EXPECT_EQ(windows.at("size_bytes"), 14);
  EXPECT_EQ(std::string(windows.at("sha256").as_string()), digest("reset package!"));
  EXPECT_FALSE(windows.as_object().contains("error"));
  const auto single = manifest("/api/v1/vorn-chain/miner-download");
  EXPECT_EQ(single.at("ok"), true);
  // The two manifests describe the package separately and must agree.
  EXPECT_EQ(single.at("sha256"), windows.at("sha256"));
  EXPECT_EQ(single.at("size_bytes"), 14);
}

TEST_F(MinerDownloadRoutes, OnePlatformMakesTheHubOk) {
  put("tarvel_surface_node_miner_linux_amd64_latest.tar.gz", "linux");
  const auto hub = manifest("/api/v1/vorn-chain/miner-downloads");
  EXPECT_EQ(hub.at("ok"), true);
  EXPECT_EQ(hub.at("platforms").as_array()[1].at("ok"), true);
  // Windows has no package, and its manifest does not borrow the hub's "ok".
  EXPECT_EQ(manifest("/api/v1/vorn-chain/miner-download").at("ok"), false);
  // Asks for the "download_hub" name while the folder holds just the "latest" file; the body shows
  // that the platform's package is served.
  const auto linux_download =
      get("/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_cr5t13_download_hub.tar.gz");
  EXPECT_EQ(linux_download.body, "linux");
  EXPECT_EQ(header(linux_download, "content-type"), "application/gzip");
}

TEST_F(MinerDownloadRoutes, RangesConditionsAndMethods) {
  const auto path = put(kWindowsLatest, "0123456789abcdefghij");
  const std::string route = kWindowsRoute + std::string(kWindowsLatest);
  // Range ends are inclusive, so 0-9 is ten of the 20 bytes. The digest header still covers the
  // whole file, which lets a client check a package put together from parts.
  const auto part = get(route, {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(header(part, "content-range"), "bytes 0-9/20");
  EXPECT_EQ(header(part, "x-tarvel-surface-miner-sha256"), digest("0123456789abcdefghij"));

  const auto whole = get(route);
  ASSERT_EQ(whole.status, 200u);
  // Sends the server's own time stamp back, so the file counts as unchanged. The 304 has no body
  // but keeps the package headers.
  const auto unchanged = get(route, {"If-Modified-Since: " + header(whole, "last-modified")});
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(header(unchanged, "content-disposition"), "attachment; filename=\"" + std::string(kWindowsLatest) + "\"");
  // Byte 50 lies beyond the 20 bytes, so no part of the range can be served.
  EXPECT_EQ(get(route, {"Range: bytes=50-"}).status, 416u);

  // HEAD is refused like POST, on the package route and on both manifests.
  for (const char* method : {"HEAD", "POST"}) {
    EXPECT_EQ(request(method, route).status, 405u) << method;
    EXPECT_EQ(request(method, "/api/v1/vorn-chain/miner-downloads").status, 405u) << method;
    EXPECT_EQ(request(method, "/api/v1/vorn-chain/miner-download").status, 405u) << method;
  }
}

TEST_F(MinerDownloadRoutes, APackageRewrittenInPlaceShowsItsNewDigest) {
  const auto path = put(kWindowsLatest, "first version");
  const std::string route = kWindowsRoute + std::string(kWindowsLatest);
  // These first requests let the digest of the old content be cached; without them the later
  // checks would not show that a stale digest is dropped.
  EXPECT_EQ(std::string(manifest("/api/v1/vorn-chain/miner-download").at("sha256").as_string()), digest("first version"));
  EXPECT_EQ(header(get(route), "x-tarvel-surface-miner-sha256"), digest("first version"));

  {
    // Opening for both reading and writing does not truncate or replace the file. Both texts are
    // 13 bytes, so size and inode alone cannot reveal the change. The block closes the stream, and
    // so flushes it, before the next request.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file << "other version";  // the same size, the same inode
  }
  EXPECT_EQ(std::string(manifest("/api/v1/vorn-chain/miner-download").at("sha256").as_string()), digest("other version"));
  const auto download = get(route);
  EXPECT_EQ(download.body, "other version");
  EXPECT_EQ(header(download, "x-tarvel-surface-miner-sha256"), digest("other version"));
}

}  // namespace
}  // namespace tarvel::merchant
