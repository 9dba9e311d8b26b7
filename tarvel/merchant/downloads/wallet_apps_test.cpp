/*
 * Checks the wallet packages twice over: first the plain functions, with made-up environments and
 * requests, then the merchant routes through the companion harness, with real files in temporary
 * folders. The function tests fix how paths, folders and mirror lists are worked out; the route
 * tests then see the same rules in the manifest and in the download headers. The environment is a
 * map in both halves, so a test configures the code by setting entries before the call. Digests
 * are compared with ones taken of the test's own content.
 */
#include "tarvel/merchant/downloads/wallet_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel/merchant/routes/companion_test_support.h"

namespace tarvel::merchant {
namespace {

using testing::sha256_hex_of;

const std::string kExtensionPath = "/downloads/tarvel/extension/tarvel-extension.zip";
// This path and the next end in neither app's file name, so they match only through the older zip
// names that wallet_app_for_path looks for.
const std::string kLegacyExtensionPath =
    "/downloads/tarvel-wallet-apps/extension/tarvel_browser_extension_buildfix14k.zip";
const std::string kLegacyDesktopPath =
    "/downloads/tarvel-wallet-apps/desktop/windows-amd64/tarvel_desktop_windows_amd64_buildfix14k.zip";
// Looks like a desktop package but names no app: the tests use it for the "no match" answers.
const std::string kDesktopWindowsZipPath = "/downloads/tarvel/desktop/windows-amd64/tarvel-desktop-windows.zip";

// The lambda owns the map, so the lookup stays valid after the caller's values are gone. A missing
// name gives nullopt, while one set to blanks gives those blanks, which lets tests tell unset from
// blank.
common::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(WalletApps, PathMatcher) {
  // An empty environment will do, since matching looks at names and URL paths and not at where the
  // packages lie.
  const std::vector<WalletApp> apps = wallet_app_artifacts(env_of({}));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].kind, "browser-extension");
  EXPECT_EQ(apps[1].kind, "desktop-app");
  // Each path with the index expected: 0 for the extension, 1 for the desktop package. The row
  // ending in "/more" matches because an older zip name may stand anywhere in the path, whereas a
  // current file name must end it.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {kExtensionPath, 0},
      {kLegacyExtensionPath, 0},
      {kLegacyDesktopPath, 1},
      {kDesktopWindowsZipPath, std::nullopt},  // neither URL path, file name nor legacy name
      {"/companion-downloads/tarvel_windows_companion_buildfix14cr5t2.tgz", 1},
      {"/x/tarvel_windows_companion_buildfix14cr5t2.tgz", 1},
      {"/x/xtarvel-extension.zip", std::nullopt},  // the file name needs its "/"
      {"/x/tarvel_browser_extension_buildfix14k.zip/more", 0},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, index] : cases) EXPECT_EQ(wallet_app_for_path(apps, path), index) << path;
}

TEST(WalletApps, WhereThePackagesLie) {
  // The blanks around "/srv/apps" must be trimmed off, or the path would name another folder. The
  // two variables are independent: each moves one package only.
  const auto apps = wallet_app_artifacts(
      env_of({{"TARVEL_WALLET_APP_DOWNLOAD_DIR", " /srv/apps "}, {"TARVEL_COMPANION_DOWNLOAD_DIR", "/srv/companion"}}));
  EXPECT_EQ(apps[0].path, "/srv/apps/extension/tarvel-extension.zip");
  EXPECT_EQ(apps[1].path, "/srv/companion/tarvel_windows_companion_buildfix14cr5t2.tgz");
  // A blank variable counts as unset, and the companion one is not set at all, so both packages
  // are expected beside the test binary.
  const auto beside = wallet_app_artifacts(env_of({{"TARVEL_WALLET_APP_DOWNLOAD_DIR", "  "}}));
  const auto executable_dir = testing::test_binary().parent_path();
  EXPECT_EQ(beside[0].path, executable_dir / "wallet-app-downloads/extension/tarvel-extension.zip");
  EXPECT_EQ(beside[1].path, executable_dir / "companion-downloads/tarvel_windows_companion_buildfix14cr5t2.tgz");
}

TEST(WalletApps, ConfiguredMirrors) {
  // The second variable is read only when the first is blank. A first value of nothing but
  // separators, as in the last row, is not blank: it gives an empty list without falling back.
  // Repeats are kept, so the same mirror may be listed twice.
  const std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{{"TARVEL_WALLET_APP_MIRRORS", "a/, ,b"}}, {"a", "b"}},
      {{{"TARVEL_WALLET_APP_MIRRORS", " https://m.example/x// ,https://m.example/x,,"}},
       {"https://m.example/x", "https://m.example/x"}},
      {{{"TARVEL_WALLET_APP_MIRRORS", "  "}, {"TARVEL_DOWNLOAD_MIRRORS", "https://d.example/"}}, {"https://d.example"}},
      {{{"TARVEL_WALLET_APP_MIRRORS", "https://w.example"}, {"TARVEL_DOWNLOAD_MIRRORS", "https://d.example"}},
       {"https://w.example"}},
      {{{"TARVEL_WALLET_APP_MIRRORS", ", /, //"}}, {}},
  };
  for (const auto& [env, bases] : cases) {
    EXPECT_EQ(configured_mirror_bases(env_of(env)), bases) << ::testing::PrintToString(env);
  }
  // The second base keeps its trailing slash on purpose, to show that joining strips it even when
  // the list did not come from configured_mirror_bases.
  const std::vector<std::string> two = {"https://a.example", "https://b.example/"};
  EXPECT_EQ(wallet_app_mirror_urls(two, "/p.zip"),
            (std::vector<std::string>{"https://a.example/p.zip", "https://b.example/p.zip"}));
  EXPECT_EQ(wallet_app_mirror_urls({}, "/p.zip"), std::vector<std::string>{"/p.zip"});
}

TEST(WalletApps, MirrorOfTheRequestItself) {
  struct Case {
    std::string name;
    bool tls;
    std::string peer;
    std::string proxies;  // the trusted-proxy variable; empty for the default
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> bases;
  };
  const std::vector<Case> cases = {
      {"plain", false, "192.0.2.7:4000", "", {{"Host", "shop.example:8080"}}, {"http://shop.example:8080"}},
      {"tls", true, "192.0.2.7:4000", "", {{"Host", "shop.example"}}, {"https://shop.example"}},
      {"no host", false, "192.0.2.7:4000", "", {}, {}},
      {"forwarded by an untrusted peer",
       false,
       "192.0.2.7:4000",
       "",
       {{"Host", "in.example"}, {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "https"}},
       {"http://in.example"}},
      {"forwarded by loopback, trusted by default",
       false,
       "127.0.0.1:4000",
       "",
       {{"Host", "in.example"}, {"X-Forwarded-Host", " out.example "}, {"X-Forwarded-Proto", "https"}},
       {"https://out.example"}},
      {"blank forwarded fields keep the request's",
       true,
       "127.0.0.1:4000",
       "",
       {{"Host", "in.example"}, {"X-Forwarded-Host", "  "}, {"X-Forwarded-Proto", ""}},
       {"https://in.example"}},
      {"loopback no longer trusted",
       false,
       "127.0.0.1:4000",
       "10.0.0.0/8",
       {{"Host", "in.example"}, {"X-Forwarded-Host", "out.example"}},
       {"http://in.example"}},
      {"a trusted network of its own",
       false,
       "10.1.2.3:4000",
       "10.0.0.0/8",
       {{"Host", "in.example"}, {"X-Forwarded-Host", "out.example"}},
       {"http://out.example"}},
  };
  for (const Case& c : cases) {
    common::http::Request request;
    request.remote_address = c.peer;
    request.tls = c.tls;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // An empty proxies field leaves the variable out altogether instead of setting it to an empty
    // value, so that the default applies.
    const auto proxies = TrustedProxies::from_environment(
        env_of(c.proxies.empty() ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"TARVEL_TRUSTED_PROXY_CJDRS", c.proxies}}));
    EXPECT_EQ(wallet_app_mirror_bases(env_of({}), request, proxies), c.bases) << c.name;
  }
  // With a mirror configured, the Host field must not show up in the result at all.
  common::http::Request request;
  request.remote_address = "192.0.2.7:1";
  request.headers.add("Host", "in.example");
  EXPECT_EQ(wallet_app_mirror_bases(env_of({{"TARVEL_DOWNLOAD_MIRRORS", "https://m.example"}}), request,
                                    TrustedProxies::parse("")),
            std::vector<std::string>{"https://m.example"});
}

// Puts the extension in a folder of its own, while the desktop package lies in the harness's
// companion folder. A test can so install either package without the other, and both start out
// missing.
class WalletAppRoutes : public testing::CompanionHarness {
 protected:
  void SetUp() override {
    CompanionHarness::SetUp();
    env_["TARVEL_WALLET_APP_DOWNLOAD_DIR"] = apps_.path().string();
  }
  // The "extension" folder is made first, since a stream creates files but no folders. The content
  // is written as binary so that its size and digest are those of the string given.
  std::filesystem::path put_extension(std::string_view content) {
    std::filesystem::create_directories(apps_.path() / "extension");
    const auto path = apps_.path() / "extension" / "tarvel-extension.zip";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path desktop_path() const {
    return companions_.path() / "tarvel_windows_companion_buildfix14cr5t2.tgz";
  }
  common::testing::TempDir apps_;
};

TEST_F(WalletAppRoutes, ManifestWithNothingInstalled) {
  const auto answer = merchant_get("/api/v1/wallet-apps/manifest");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto manifest = object_of(answer);
  // Counts the members wallet_apps_manifest sets itself together with the build markers, so adding
  // or dropping a member means changing this number.
  EXPECT_EQ(manifest.size(), 23u);
  EXPECT_EQ(manifest.at("ok"), true);
  EXPECT_EQ(manifest.at("version"), "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1");
  EXPECT_THAT(text(manifest.at("mirror_env")), ::testing::StartsWith("TARVEL_WALLET_APP_MIRRORS=https://"));
  const auto& items = manifest.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // In the order wallet_app_artifacts gives: extension first, then desktop package.
  const std::vector<std::string> expected_paths = {(apps_.path() / "extension/tarvel-extension.zip").string(),
                                                   desktop_path().string()};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& item = items[i].as_object();
    EXPECT_EQ(item.at("ok"), false);
    EXPECT_EQ(item.at("error"), "artifact not installed on this relay");
    EXPECT_EQ(text(item.at("expected_path")), expected_paths[i]);
    // A missing package must carry no digest or size, not even an empty one, so a reader can go by
    // the members' presence.
    EXPECT_FALSE(item.contains("sha256"));
    EXPECT_FALSE(item.contains("size_bytes"));
    // No mirror configured: the request's own origin (raw requests send Host 127.0.0.1).
    EXPECT_EQ(item.at("mirrors"), boost::json::array({boost::json::string("http://127.0.0.1" + text(item.at("download_url")))}));
  }
  EXPECT_EQ(items[0].at("display_name"), "Tarvel Browser Extension");
  EXPECT_EQ(items[1].at("display_name"), "Tarvel Windows App");
  EXPECT_EQ(items[1].at("download_url"), "/companion-downloads/tarvel_windows_companion_buildfix14cr5t2.tgz");
}

TEST_F(WalletAppRoutes, ManifestOfInstalledPackagesAndMirrors) {
  put_extension("extension bytes");
  // The blank piece is dropped and the slash after the first base is stripped, which leaves
  // exactly two mirrors. The variable is set just before the request and still counts, because the
  // environment is read on every call.
  env_["TARVEL_WALLET_APP_MIRRORS"] = "https://m1.example/, ,https://m2.example";
  const auto manifest = object_of(merchant_get("/api/v1/wallet-apps/manifest"));
  const auto& extension = manifest.at("items").as_array()[0].as_object();
  EXPECT_EQ(extension.at("ok"), true);
  EXPECT_EQ(text(extension.at("sha256")), sha256_hex_of("extension bytes"));
  // "extension bytes" is 15 characters long.
  EXPECT_EQ(extension.at("size_bytes"), 15);
  EXPECT_FALSE(extension.contains("error"));
  EXPECT_FALSE(extension.contains("expected_path"));
  EXPECT_EQ(extension.at("mirrors"), boost::json::array({"https://m1.example/downloads/tarvel/extension/tarvel-extension.zip",
                                                         "https://m2.example/downloads/tarvel/extension/tarvel-extension.zip"}));
}

TEST_F(WalletAppRoutes, ForwardedHostFromTheLoopbackProxy) {
  const auto manifest =
      object_of(merchant_get("/api/v1/wallet-apps/manifest", {"X-Forwarded-Host: pay.example", "X-Forwarded-Proto: https"}));
  EXPECT_EQ(manifest.at("items").as_array()[0].at("mirrors"),
            boost::json::array({"https://pay.example/downloads/tarvel/extension/tarvel-extension.zip"}));
}

TEST_F(WalletAppRoutes, Downloads) {
  put_extension("extension bytes");
  std::ofstream(desktop_path(), std::ios::binary) << "desktop tgz";
  struct Case {
    std::string route;
    std::string body;
    std::string filename;
    std::string kind;
  };
  // The older routes serve the current package, so the expected filename is the present one and
  // not the name that was asked for.
  const std::vector<Case> cases = {
      {kExtensionPath, "extension bytes", "tarvel-extension.zip", "browser-extension"},
      {kLegacyExtensionPath, "extension bytes", "tarvel-extension.zip", "browser-extension"},
      {kLegacyDesktopPath, "desktop tgz", "tarvel_windows_companion_buildfix14cr5t2.tgz", "desktop-app"},
  };
  for (const Case& c : cases) {
    const auto answer = merchant_get(c.route);
    ASSERT_EQ(answer.status, 200u) << c.route << answer.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(header(answer, "content-type"), "application/zip");
    EXPECT_EQ(header(answer, "content-disposition"), "attachment; filename=\"" + c.filename + "\"");
    EXPECT_EQ(header(answer, "x-tarvel-wallet-app-kind"), c.kind);
    // Compared with a digest of the body received, which shows that the announced digest and the
    // bytes sent agree.
    EXPECT_EQ(header(answer, "x-tarvel-wallet-app-sha256"), sha256_hex_of(answer.body));
    EXPECT_EQ(header(answer, "x-tarvel-wallet-app-version"), "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1");
    EXPECT_EQ(header(answer, "x-tarvel-secret-boundary"), "wallet-app-download-only-no-mnemonic");
  }
  // Both failures below are 404, but the messages differ: a path that names no app is quoted back,
  // while a known app without its file gives the path where the package is expected.
  const auto unmatched = merchant_get(kDesktopWindowsZipPath);
  EXPECT_EQ(unmatched.status, 404u);
  EXPECT_EQ(error_of(unmatched), "wallet app artifact not found for path " + kDesktopWindowsZipPath);

  // The package was served just before, so this also shows that a file once served is looked for
  // again on the next request.
  std::filesystem::remove(desktop_path());
  const auto missing = merchant_get(kLegacyDesktopPath);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(error_of(missing), "wallet app artifact not installed on this relay: expected " + desktop_path().string());

  // Both routes answer GET alone, and only to a merchant: get() is refused with 401 where
  // merchant_get() got 200 above.
  for (const std::string& route : {kExtensionPath, std::string("/api/v1/wallet-apps/manifest")}) {
    EXPECT_EQ(request("HEAD", route).status, 405u) << route;
    EXPECT_EQ(request("POST", route).status, 405u) << route;
    EXPECT_EQ(get(route).status, 401u) << route;
  }
}

}  // namespace
}  // namespace tarvel::merchant
