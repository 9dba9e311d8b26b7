#pragma once
// Tests only: a ZIP archive read back by libzip, a reader apart from the writer under test, and the
// raw header fields that libzip hides or rewrites (it shows a zero date as 1980-11-30).

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::merchant::testing {

struct ReadEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint8_t made_by_system = 0;
  std::uint32_t external_attributes = 0;
  std::string content;
};

// The entries of `archive` in their order, as libzip reads them; empty (and a test failure) when it
// refuses the archive.
inline std::vector<ReadEntry> read_zip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
  std::vector<ReadEntry> entries;
  if (zip == nullptr) {
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st), 0);
    ReadEntry entry{.name = st.name, .method = st.comp_method, .made_by_system = 0, .external_attributes = 0,
                    .content = std::string(st.size, '\0')};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &system, &attributes), 0);
    entry.made_by_system = system;
    entry.external_attributes = attributes;
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      EXPECT_EQ(zip_fread(file, entry.content.data(), entry.content.size()), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);  // checks the CRC
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(zip);
  zip_error_fini(&error);
  return entries;
}

inline std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}
inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}

// The fixed fields of every local header and central entry of `archive`, walked from the end
// record: what must hold for a reproducible archive of deflated 0644 files made on Unix.
inline void expect_reproducible_headers(const std::string& archive, std::size_t entries) {
  ASSERT_GE(archive.size(), 22u);
  const std::size_t end = archive.size() - 22;
  ASSERT_EQ(le32(archive, end), 0x06054b50u);
  ASSERT_EQ(le16(archive, end + 10), entries);
  std::size_t central = le32(archive, end + 16);
  for (std::size_t i = 0; i < entries; ++i) {
    ASSERT_LT(central + 46, archive.size());
    EXPECT_EQ(le32(archive, central), 0x02014b50u);
    EXPECT_EQ(le16(archive, central + 4), 0x0314) << "made by Unix, version 2.0";
    EXPECT_EQ(le16(archive, central + 10), 8) << "deflate";
    EXPECT_EQ(le32(archive, central + 12), 0u) << "time and date";
    EXPECT_EQ(le16(archive, central + 30), 0) << "extra field";
    EXPECT_EQ(le32(archive, central + 38), 0x81a40000u) << "regular file, 0644";
    const std::size_t local = le32(archive, central + 42);
    EXPECT_EQ(le32(archive, local), 0x04034b50u);
    EXPECT_EQ(le16(archive, local + 8), 8) << "deflate";
    EXPECT_EQ(le32(archive, local + 10), 0u) << "time and date";
    EXPECT_EQ(le16(archive, local + 28), 0) << "extra field";
    central += 46 + le16(archive, central + 28);
  }
}

}  // namespace tarvel::merchant::testing
