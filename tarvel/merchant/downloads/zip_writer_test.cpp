/*
 * Checks the ZIP writer against an archive laid out byte by byte, against what libzip reads back,
 * and against the expected texts of refusals. The fixture writes contents to a temporary directory
 * and keeps the descriptors open, because the file reader takes a descriptor. Entries from files
 * and from memory go into one archive, so both ways of making them pass through the same reader.
 */
#include "tarvel/merchant/downloads/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/downloads/zip_test_support.h"

namespace tarvel::merchant {
namespace {

// "hello" as a.txt, laid out by hand from the format's tables: local header (version 20, method 8,
// zero time and date, CRC-32 3610a686, sizes 7 and 5), raw Deflate of zlib's level 6, central entry
// (made by 0x0314, attributes 0x81a40000, offset 0), end record (one entry, directory of 51 bytes at
// 42). Python's zipfile reads it as a.txt, Unix, mode 0100644, method 8, "hello".
constexpr std::string_view kHelloArchive =
    "504b03041400000008000000000086a61036070000000500000005000000612e747874cb48cdc9c90700"
    "504b010214031400000008000000000086a610360700000005000000050000000000000000000000a48100000000612e747874"
    "504b05060000000001000100330000002a0000000000";

// The compressed bytes are compared too, so a deflater that encodes "hello" differently fails here
// even if readers accept its output.
TEST(ZipWriter, KnownArchive) {
  const auto entry = deflate_zip_entry("a.txt", "hello");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->crc32, 0x3610a686u);
  const std::array entries = {*entry};
  const auto archive = zip_archive(entries);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(common::to_hex(common::as_bytes(*archive)), kHelloArchive);
}

class FileEntries : public ::testing::Test {
 protected:
  int open_with(std::string_view name, std::string_view content) {
    const auto path = dir_.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the file is opened for reading.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Runs even after a failed ASSERT, and before dir_ is destroyed.
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
  }
  common::testing::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(FileEntries, EveryContentReadsBackInOrder) {
  // Past the reader's 1 MiB pieces, mostly incompressible, and the edge of nothing at all.
  std::string large(3 * (1 << 20) + 17, '\0');
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random() % 7 == 0 ? 'x' : random());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"large.bin", large}, {"empty.txt", ""}, {"text.txt", std::string(100'000, 'a') + "tail"}};
  std::vector<ZipEntry> entries;
  for (const auto& [name, content] : files) {
    const int fd = open_with(name, content);
    // Starting at 5 exposes a reader that uses the shared offset, as it would lose the first five
    // bytes. In the empty file the seek goes past the end, which lseek allows.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // the reader ignores the descriptor's offset
    auto entry = deflate_zip_file_entry(name, fd, dir_.path() / name);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5) << "left the offset alone";
    EXPECT_EQ(entry->size, content.size());
    entries.push_back(std::move(*entry));
  }
  auto note = deflate_zip_entry("note.txt", "a note");
  ASSERT_TRUE(note);
  entries.push_back(std::move(*note));
  const auto archive = zip_archive(entries);
  ASSERT_TRUE(archive) << archive.error().message();

  const auto read = testing::read_zip(*archive);
  // Fatal on a mismatch, as the checks below index up to read[3].
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read[i].name, files[i].first);
    // Compared as a bool, so a mismatch prints the name and not 3 MiB of bytes.
    EXPECT_TRUE(read[i].content == files[i].second) << files[i].first;
  }
  EXPECT_EQ(read[3].name, "note.txt");
  EXPECT_EQ(read[3].content, "a note");
  for (const auto& entry : read) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entry.made_by_system, ZIP_OPSYS_UNIX);
    EXPECT_EQ(entry.external_attributes, 0100644u << 16);
  }
  testing::expect_reproducible_headers(*archive, 4);
  EXPECT_LT(archive->size(), large.size() + 200'000) << "the text compressed";
}

TEST_F(FileEntries, Errors) {
  // A directory can be opened read-only but not read as a file, which brings out the pread error.
  const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fds_.push_back(folder);
  const auto refused = deflate_zip_file_entry("x", folder, dir_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read " + dir_.path().string() + ": is a directory");

  // 70,000 exceeds the 65,535 that the 16-bit name length can hold; the message carries only the
  // first 64 characters.
  const ZipEntry long_name{.name = std::string(70'000, 'n'), .crc32 = 0, .size = 0, .deflated = {}};
  const auto too_long = zip_archive(std::span(&long_name, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "zip entry name " + std::string(64, 'n') + " is too long");

  // Only the size field claims 4 GiB, so the check is reached without allocating that much.
  const ZipEntry huge{.name = "huge", .crc32 = 0, .size = 0x1'0000'0000, .deflated = {}};
  const auto too_large = zip_archive(std::span(&huge, 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "zip entry huge is 4 GiB or larger");
}

}  // namespace
}  // namespace tarvel::merchant
