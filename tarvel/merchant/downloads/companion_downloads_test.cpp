#include "tarvel/merchant/downloads/companion_downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel/merchant/downloads/zip_test_support.h"
#include "tarvel/merchant/routes/companion_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::sha256_hex_of;

constexpr std::string_view kManifest = "/api/v1/client-companion/manifest";
// The two Windows folders differ only in "tarvel-companion" against "tarvel-wallet-companion"; the
// first is the merchant route that wants a key, the second the public one.
const std::string kMerchantWindows = "/downloads/tarvel-companion/windows-amd64/";
const std::string kPublicWindows = "/downloads/tarvel-wallet-companion/windows-amd64/";
const std::string kMerchantLinux = "/downloads/tarvel-companion/linux-amd64/tarvel_linux_amd64_prod";
const std::string kPublicLinux = "/downloads/tarvel-wallet-companion/linux-amd64/tarvel_linux_amd64_prod";
// Built from kPublicWindows, so it must stay below it: constants of one source file are
// initialised from top to bottom.
const std::string kZip = kPublicWindows + "tarvel_wallet_companion_windows_amd64.zip";

// Names are matched whole, not by prefix: "linux-arm64" begins like a known name yet comes back
// unchanged, as " Mac " comes back as "mac". Refusing such names is left to the code that opens
// the companion.
TEST(CompanionPlatform, Normalised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "linux-amd64"},          {"  ", "linux-amd64"},         {"linux", "linux-amd64"},
      {"Linux-X64", "linux-amd64"}, {"linux-amd64", "linux-amd64"}, {" WIN ", "windows-amd64"},
      {"windows", "windows-amd64"}, {"windows-x64", "windows-amd64"}, {"win-amd64", "windows-amd64"},
      {"WINDOWS-AMD64", "windows-amd64"}, {" Mac ", "mac"},       {"linux-arm64", "linux-arm64"},
  };
  for (const auto& [name, platform] : cases) EXPECT_EQ(normalize_companion_platform(name), platform) << name;
}

class CompanionRoutes : public testing::CompanionHarness {};

TEST_F(CompanionRoutes, LinuxManifestDescribesTheRunningExecutable) {
  const auto answer = merchant_get(std::string(kManifest));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto manifest = object_of(answer);
  // Pins the whole member count, so a member added to or dropped from the manifest has to be
  // reflected here. The four Windows members are part of the 52 although they are empty on Linux.
  EXPECT_EQ(manifest.size(), 52u);
  const auto binary = testing::test_binary();
  EXPECT_EQ(manifest.at("platform"), "linux-amd64");
  EXPECT_EQ(manifest.at("size_bytes").to_number<std::int64_t>(), std::int64_t(std::filesystem::file_size(binary)));
  // The expected digest is computed from the binary on disk, so no hash has to be updated when the
  // test is rebuilt.
  EXPECT_EQ(text(manifest.at("sha256")), sha256_hex_of(testing::file_content(binary)));
  EXPECT_EQ(text(manifest.at("source_binary")), binary.filename().string());
  EXPECT_EQ(manifest.at("filename"), "tarvel_linux_amd64_prod");
  EXPECT_EQ(manifest.at("download_url"), "/downloads/tarvel-wallet-companion/linux-amd64/tarvel_linux_amd64_prod");
  for (const char* key : {"windows_install_command", "windows_runtime_dll", "windows_zip_download_url",
                          "windows_zip_filename"}) {
    // Asserts presence first, because the members must exist with an empty value on Linux and at()
    // throws for a key that is absent.
    ASSERT_TRUE(manifest.contains(key)) << key;
    EXPECT_EQ(manifest.at(key), "") << key;
  }
  EXPECT_EQ(manifest.at("version"), "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1");
  EXPECT_EQ(manifest.at("installer_watchdog_marker"), "TARVEL_INSTALLER_WATCHDOG_DIAGNOSTICS=1");
  // 67108864 is 64 * 1024 * 1024 bytes, or 64 MiB.
  EXPECT_EQ(manifest.at("client_transfer_submit_body_limit_bytes"), 67108864);
  // The writer escapes HTML's special characters, so the shell's && and the URL's & travel escaped.
  EXPECT_THAT(answer.body, HasSubstr("chmod +x ./tarvel_linux_amd64_prod \\u0026\\u0026 ./tarvel_linux_amd64_prod "
                                     "client-scannerd -net mainnet -listen 127.0.0.1:28777"));
  EXPECT_THAT(answer.body, HasSubstr("tarvel-companion://start?net=mainnet\\u0026listen=127.0.0.1:28777"));
  EXPECT_THAT(answer.body, Not(HasSubstr("&")));
  // Fixes the layout as well as the content: the object opens on its own line, members are
  // indented by two spaces and this marker comes first.
  EXPECT_THAT(answer.body, HasSubstr("{\n  \"arity4_folding_profile_marker\""));
}

// The platform reaches the manifest through the query string, so "%20WIN%20" must be decoded to "
// WIN " before it is trimmed and lower-cased. An empty value means Linux, and an unknown name
// gives 404 with the normalised name quoted in the error.
TEST_F(CompanionRoutes, ManifestByPlatform) {
  put_exe("windows companion");
  struct Case {
    std::string query;
    unsigned status;
    std::string platform_or_error;
  };
  const std::vector<Case> cases = {
      {"?platform=%20WIN%20", 200, "windows-amd64"},
      {"?platform=win-amd64", 200, "windows-amd64"},
      {"?platform=", 200, "linux-amd64"},
      {"?platform=Linux", 200, "linux-amd64"},
      {"?platform=mac", 404, "unsupported companion platform \"mac\""},
  };
  for (const Case& c : cases) {
    const auto answer = merchant_get(std::string(kManifest) + c.query);
    // Stops at a wrong status, since the status decides which member is read below: "platform" on
    // 200, otherwise "error".
    ASSERT_EQ(answer.status, c.status) << c.query << answer.body;
    const auto object = object_of(answer);
    EXPECT_EQ(text(object.at(c.status == 200 ? "platform" : "error")), c.platform_or_error) << c.query;
  }
  const auto windows = object_of(merchant_get(std::string(kManifest) + "?platform=windows"));
  // The file holds the text "windows companion": 7 letters, a space and 9 letters make 17 bytes.
  EXPECT_EQ(windows.at("size_bytes"), 17);
  EXPECT_EQ(text(windows.at("sha256")), sha256_hex_of("windows companion"));
  EXPECT_EQ(windows.at("filename"), "tarvel_windows_amd64_companion.exe");
  EXPECT_EQ(windows.at("run_command"),
            ".\\tarvel_windows_amd64_companion.exe client-scannerd -net mainnet -listen 127.0.0.1:28777");
  EXPECT_EQ(windows.at("windows_install_command"),
            "PowerShell -ExecutionPolicy Bypass -File .\\install-tarvel-companion.ps1 -CompanionExe "
            ".\\tarvel_windows_amd64_companion.exe -RuntimeDll .\\murokcore.dll");
  EXPECT_EQ(windows.at("windows_runtime_dll"), "/downloads/tarvel-wallet-companion/windows-amd64/murokcore.dll");
  EXPECT_EQ(windows.at("windows_zip_filename"), "tarvel_wallet_companion_windows_amd64.zip");

  // The manifest was served just before, so its digest may already be remembered; once the file is
  // gone the answer must still turn into 404.
  std::filesystem::remove(windows_path("tarvel_windows_amd64_companion.exe"));
  const auto missing = merchant_get(std::string(kManifest) + "?platform=windows");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(error_of(missing), windows_not_installed());
}

// The 405 requests carry no key, so a merchant route that checked credentials first would answer
// 401 instead. Both Windows files are in place, which rules out a missing file as the cause of a
// refusal.
TEST_F(CompanionRoutes, MethodsAreRefusedBeforeCredentialsAndCredentialsBeforeFiles) {
  put_exe("exe");
  put_dll("dll");
  const std::vector<std::string> merchant_routes = {std::string(kManifest), kMerchantLinux,
                                                    kMerchantWindows + "tarvel_windows_amd64_companion.exe",
                                                    kMerchantWindows + "murokcore.dll"};
  const std::vector<std::string> public_routes = {kPublicLinux, kPublicWindows + "tarvel_windows_amd64_companion.exe",
                                                  kPublicWindows + "murokcore.dll", kZip};
  for (const auto* routes : {&merchant_routes, &public_routes}) {
    for (const std::string& route : *routes) {
      for (const char* method : {"HEAD", "POST", "DELETE"}) {
        const auto answer = request(method, route);
        EXPECT_EQ(answer.status, 405u) << method << " " << route;
        // An answer to HEAD carries no body, so there is no error text to read; the status alone
        // is compared.
        if (std::string_view(method) != "HEAD") {
          EXPECT_EQ(error_of(answer), "method not allowed") << route;
        }
      }
    }
  }
  // With the accepted method, a request without a key and one with an unknown key must get the
  // same 401.
  for (const std::string& route : merchant_routes) {
    EXPECT_EQ(get(route).status, 401u) << route;
    EXPECT_EQ(get(route, {"X-API-Key: tvl_wrong"}).status, 401u) << route;
  }
}

// Runs the same three files through both route families. The body and digest must agree
// everywhere, while the marker headers depend on the family.
TEST_F(CompanionRoutes, DownloadsCarryTheDigestOfTheBytesSent) {
  put_exe("the windows companion");
  put_dll("the runtime library");
  struct Case {
    std::string route;
    bool merchant;
    std::string filename;
    std::string platform;
  };
  const std::vector<Case> cases = {
      {kMerchantLinux, true, "tarvel_linux_amd64_prod", "linux-amd64"},
      {kPublicLinux, false, "tarvel_linux_amd64_prod", "linux-amd64"},
      {kMerchantWindows + "tarvel_windows_amd64_companion.exe", true, "tarvel_windows_amd64_companion.exe",
       "windows-amd64"},
      {kPublicWindows + "tarvel_windows_amd64_companion.exe", false, "tarvel_windows_amd64_companion.exe",
       "windows-amd64"},
      {kMerchantWindows + "murokcore.dll", true, "murokcore.dll", "windows-amd64"},
      {kPublicWindows + "murokcore.dll", false, "murokcore.dll", "windows-amd64"},
  };
  const std::string linux_binary = testing::file_content(testing::test_binary());
  for (const Case& c : cases) {
    const auto answer = c.merchant ? merchant_get(c.route) : get(c.route);
    ASSERT_EQ(answer.status, 200u) << c.route << answer.body.substr(0, 200);
    // The library is tested for first because its platform is windows-amd64 too; in the other
    // order it would be compared with the executable's text.
    const std::string expected = c.filename == "murokcore.dll"          ? "the runtime library"
                                 : c.platform == "windows-amd64" ? "the windows companion"
                                                                 : linux_binary;
    // Compared as a boolean so that a mismatch does not print a whole executable into the test
    // log.
    EXPECT_TRUE(answer.body == expected) << c.route;
    // Hashes the body received, not the file, so the header is held to the bytes that were sent.
    EXPECT_EQ(header(answer, "x-tarvel-companion-sha256"), sha256_hex_of(answer.body)) << c.route;
    EXPECT_EQ(header(answer, "content-type"), "application/octet-stream") << c.route;
    EXPECT_EQ(header(answer, "content-disposition"), "attachment; filename=\"" + c.filename + "\"") << c.route;
    EXPECT_EQ(header(answer, "x-tarvel-companion-platform"), c.platform) << c.route;
    EXPECT_FALSE(header(answer, "last-modified").empty()) << c.route;
    if (c.merchant) {
      EXPECT_EQ(header(answer, "x-tarvel-companion-version"), "buildfix14cr5t2-download-link-static-route-v1");
      // Both families send this header name but with different values, so a client cannot treat it
      // as one constant.
      EXPECT_EQ(header(answer, "x-tarvel-secret-boundary"), "binary-download-only-no-mnemonic");
      EXPECT_EQ(header(answer, "x-tarvel-wallet-onboarding"), "");
    } else {
      EXPECT_EQ(header(answer, "x-tarvel-wallet-onboarding"), "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1");
      EXPECT_EQ(header(answer, "x-tarvel-companion-download-portal"), "TARVEL_CR5T19_COMPANION_DOWNLOAD_PORTAL=1");
      EXPECT_EQ(header(answer, "x-tarvel-secret-boundary"), "TARVEL_CR5T19_DASHBOARD_NO_SEED_CUSTODY=1");
      // Among the public downloads listed here only the library carries this marker; for the
      // executables the lookup must give an empty string.
      EXPECT_EQ(header(answer, "x-tarvel-cr5t19b"),
                c.filename == "murokcore.dll" ? "TARVEL_CR5T19B_WINDOWS_COMPANION_DEPLOY_FIX=1" : "");
    }
  }
  // Range ends are inclusive: bytes 4 to 10 of "the runtime library" skip "the " and give the 7
  // letters of "runtime". The digest header still describes the whole file, so a client can check
  // it only after joining all parts.
  const auto part = get(kPublicWindows + "murokcore.dll", {"Range: bytes=4-10"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "runtime");
  EXPECT_EQ(header(part, "x-tarvel-companion-sha256"), sha256_hex_of("the runtime library"));
}

// Each replacement text has the length of the one before (11 bytes for the executable, 9 for the
// library), so a cache that compared only path and size would return the old digest.
TEST_F(CompanionRoutes, AFileRewrittenInPlaceAnnouncesItsNewDigest) {
  put_exe("first build");
  put_dll("first dll");
  const std::string exe_route = kPublicWindows + "tarvel_windows_amd64_companion.exe";
  // These first requests matter: they give the digest cache and the ZIP cache a chance to hold the
  // old content before it is replaced.
  EXPECT_EQ(header(get(exe_route), "x-tarvel-companion-sha256"), sha256_hex_of("first build"));
  const auto first_zip = get(kZip);
  put_exe("other build");  // the same size and inode
  put_dll("other dll");
  const auto exe = get(exe_route);
  EXPECT_EQ(exe.body, "other build");
  EXPECT_EQ(header(exe, "x-tarvel-companion-sha256"), sha256_hex_of("other build"));
  const auto dll = merchant_get(kMerchantWindows + "murokcore.dll");
  EXPECT_EQ(dll.body, "other dll");
  EXPECT_EQ(header(dll, "x-tarvel-companion-sha256"), sha256_hex_of("other dll"));
  const auto manifest = object_of(merchant_get(std::string(kManifest) + "?platform=windows"));
  EXPECT_EQ(text(manifest.at("sha256")), sha256_hex_of("other build"));
  const auto zip = get(kZip);
  ASSERT_EQ(zip.status, 200u);
  const auto entries = testing::read_zip(zip.body);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].content, "other build");
  EXPECT_EQ(entries[1].content, "other dll");
  EXPECT_NE(header(zip, "x-tarvel-companion-zip-sha256"), header(first_zip, "x-tarvel-companion-zip-sha256"));
}

TEST_F(CompanionRoutes, ZipPacksExeLibraryAndNoteReproducibly) {
  start({.app_url = "https://pay.example/"});
  // 200,007 bytes, nearly all one letter, so that deflating shrinks them far below the 10,000 byte
  // limit checked further down; stored without compression they would exceed it.
  put_exe(std::string(200'000, 'e') + "exe end");
  put_dll("dll bytes");
  const auto first = get(kZip);
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto second = get(kZip);
  // Must hold whether the second answer comes from the kept archive or from a new build, so
  // nothing that varies between builds may enter the bytes.
  EXPECT_TRUE(first.body == second.body);
  EXPECT_EQ(header(first, "x-tarvel-companion-zip-sha256"), sha256_hex_of(first.body));
  EXPECT_EQ(header(second, "x-tarvel-companion-zip-sha256"), header(first, "x-tarvel-companion-zip-sha256"));
  EXPECT_EQ(header(first, "content-type"), "application/zip");
  EXPECT_EQ(header(first, "content-disposition"), "attachment; filename=\"tarvel_wallet_companion_windows_amd64.zip\"");
  EXPECT_EQ(header(first, "x-tarvel-cr5t19g"), "TARVEL_CR5T19G_COMPANION_ZIP_INSTALLER=1");
  EXPECT_EQ(header(first, "x-tarvel-secret-boundary"), "TARVEL_CR5T19_DASHBOARD_NO_SEED_CUSTODY=1");

  const auto entries = testing::read_zip(first.body);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "tarvel_windows_amd64_companion.exe");
  EXPECT_EQ(entries[0].content, std::string(200'000, 'e') + "exe end");
  EXPECT_EQ(entries[1].name, "murokcore.dll");
  EXPECT_EQ(entries[1].content, "dll bytes");
  EXPECT_EQ(entries[2].name, "README_INSTALL.ps1");
  EXPECT_THAT(entries[2].content, HasSubstr("'Run the PowerShell command shown on https://pay.example/wallet "));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.made_by_system, ZIP_OPSYS_UNIX) << entry.name;
    // The upper 16 bits hold the Unix mode: 0100644 is a regular file, readable by all and
    // writable by its owner.
    EXPECT_EQ(entry.external_attributes, 0100644u << 16) << entry.name;
  }
  testing::expect_reproducible_headers(first.body, 3);
  EXPECT_LT(first.body.size(), 10'000u) << "deflated";

  // Sending the ETag back must give 304, so a client that already has the archive does not
  // download it again.
  const auto unchanged = get(kZip, {"If-None-Match: " + header(first, "etag")});
  EXPECT_EQ(unchanged.status, 304u);
}

// The public library route looks only at the library. The merchant library route and the ZIP need
// the executable as well, so they fail with the executable's message although the library is
// there.
TEST_F(CompanionRoutes, WithoutTheExecutableOnlyThePublicLibraryRouteServes) {
  put_dll("dll only");
  const auto public_dll = get(kPublicWindows + "murokcore.dll");
  EXPECT_EQ(public_dll.status, 200u);
  EXPECT_EQ(public_dll.body, "dll only");
  const std::vector<testing::RawAnswer> refused = {
      merchant_get(kMerchantWindows + "murokcore.dll"), get(kZip),
      merchant_get(std::string(kManifest) + "?platform=windows"),
      get(kPublicWindows + "tarvel_windows_amd64_companion.exe")};
  for (const auto& answer : refused) {
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(error_of(answer), windows_not_installed());
  }
}

TEST_F(CompanionRoutes, WithoutTheLibrary) {
  put_exe("exe only");
  const auto public_dll = get(kPublicWindows + "murokcore.dll");
  EXPECT_EQ(public_dll.status, 404u);
  // The public route appends a hint on where to copy the library from; the merchant route and the
  // ZIP give the bare message.
  EXPECT_EQ(error_of(public_dll), dll_not_installed() + "; copy dist/client-companion/windows-amd64/murokcore.dll there");
  for (const auto& answer : {merchant_get(kMerchantWindows + "murokcore.dll"), get(kZip)}) {
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(error_of(answer), dll_not_installed());
  }
  // The path now exists but is a directory, so a check for mere existence would let it through;
  // the ZIP must report the library as missing.
  std::filesystem::create_directory(windows_path("murokcore.dll"));  // a folder is no library
  EXPECT_EQ(error_of(get(kZip)), dll_not_installed());
}

}  // namespace
}  // namespace tarvel::merchant
