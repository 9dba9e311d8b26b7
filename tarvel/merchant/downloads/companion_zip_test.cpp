/*
 * Tests that the archive of an exe, a dll and a readme is built once and then shared while its
 * inputs stay the same and have settled, and is built again when one of them changes. The fixture
 * writes the two files into a temporary folder and opens them afresh for each archive call, so a
 * call sees them as they are at that moment. The archives_built() count tells a reused archive
 * from a rebuilt one. The readme text is tested apart, against several dashboard addresses.
 */
#include "tarvel/merchant/downloads/companion_zip.h"

#include <fcntl.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "primitives/digest.h"
#include "tarvel/merchant/downloads/download_file.h"
#include "tarvel/merchant/downloads/zip_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;

// 4'000'000'000 seconds as nanoseconds is 4e18, which still fits in 64 signed bits (about 9.2e18)
// and lies in 2096, far past any time the test files get.
constexpr std::int64_t kLongAfter = std::int64_t{4'000'000'000} * 1'000'000'000;

class CompanionZips : public ::testing::Test {
 protected:
  // The first open neither truncates nor creates, so an existing file is overwritten in place and
  // keeps its inode; only when it is missing does the second open create it. Shorter content would
  // leave the old tail behind.
  std::filesystem::path put(std::string_view name, std::string_view content) {
    const auto path = dir_.path() / name;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) file.open(path, std::ios::out | std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  // Gives the file times of its own, as a later write in another clock tick would.
  void touch(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Both files must have been put first, since the opened results are dereferenced. The fixed
  // archive time lets two builds be compared byte for byte.
  common::Result<CompanionZip> archive(CompanionZipCache& cache, std::string_view readme = "note") {
    auto exe = DownloadFile::open(dir_.path() / "exe");
    auto dll = DownloadFile::open(dir_.path() / "dll");
    EXPECT_TRUE(exe && dll);
    return cache.archive(*exe, *dll, readme, common::Time::from_unix(1'800'000'000));
  }
  common::testing::TempDir dir_;
};

TEST_F(CompanionZips, SettledInputsAreArchivedOnceUntilOneChanges) {
  put("exe", "exe v1");
  put("dll", "dll v1");
  CompanionZipCache cache([] { return kLongAfter; });
  const auto first = archive(cache);
  ASSERT_TRUE(first) << first.error().message();
  const auto again = archive(cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.archives_built(), 1u);
  EXPECT_EQ(again->bytes, first->bytes) << "the same archive, not a copy";
  EXPECT_EQ(again->sha256, first->sha256);

  // The files are unchanged here: a different readme alone must lead to a new archive.
  EXPECT_TRUE(archive(cache, "another note"));
  EXPECT_EQ(cache.archives_built(), 2u);

  put("dll", "dll v2");  // the same size and inode
  touch(dir_.path() / "dll", 1'700'000'000);
  const auto changed = archive(cache, "another note");
  ASSERT_TRUE(changed);
  EXPECT_EQ(cache.archives_built(), 3u);
  const auto entries = testing::read_zip(*changed->bytes);
  ASSERT_EQ(entries.size(), 3u);
  // The entries stand in the order exe, dll, readme.
  EXPECT_EQ(entries[0].content, "exe v1");
  EXPECT_EQ(entries[1].content, "dll v2");
  EXPECT_EQ(entries[2].content, "another note");
}

TEST_F(CompanionZips, InputsChangedJustBeforeAreArchivedAgainAlike) {
  put("exe", "exe");
  put("dll", "dll");
  CompanionZipCache cache;  // the real clock: the files changed a moment ago
  const auto first = archive(cache);
  const auto second = archive(cache);
  ASSERT_TRUE(first && second);
  // The files are younger than the settling margin, so the first archive may not be reused, yet
  // the same inputs must give the same bytes.
  EXPECT_EQ(cache.archives_built(), 2u);
  EXPECT_EQ(*first->bytes, *second->bytes);
  EXPECT_EQ(first->sha256, common::to_hex(primitives::sha256(common::as_bytes(*first->bytes))));
}

TEST(CompanionZipReadme, NamesTheConfiguredDashboard) {
  struct Case {
    std::string app_url;
    std::string line;
  };
  // Trailing slashes go before "/wallet" is added, an empty address gets a general wording, a
  // single quote is doubled and line breaks are dropped.
  const std::vector<Case> cases = {
      {"https://pay.example", "Write-Host 'Run the PowerShell command shown on https://pay.example/wallet to install, "
                              "register and start the Tarvel Wallet Companion.'\r\n"},
      {"https://pay.example//", "shown on https://pay.example/wallet to"},
      {"", "shown on the /wallet page of this dashboard to"},
      // A setting cannot make the note run anything: PowerShell expands nothing in single quotes.
      {"https://x.example/'; Remove-Item -Recurse C:\\; '", "shown on https://x.example/''; Remove-Item -Recurse C:\\; ''/wallet"},
      {"https://x.example/\r\nRemove-Item", "shown on https://x.example/Remove-Item/wallet"},
  };
  for (const Case& c : cases) {
    const std::string readme = companion_zip_readme(c.app_url);
    EXPECT_THAT(readme, HasSubstr(c.line)) << c.app_url;
    EXPECT_TRUE(readme.starts_with("# Tarvel Wallet Companion ZIP package\r\n#")) << readme;
    EXPECT_THAT(readme, HasSubstr("no seed, mnemonic, spend key, scanner key, TOTP secret or VPS token"));
    // Four line ends whatever the address is, so the one with a line break in it adds no line to
    // the script.
    EXPECT_EQ(std::ranges::count(readme, '\n'), 4) << readme;
  }
}

}  // namespace
}  // namespace tarvel::merchant
