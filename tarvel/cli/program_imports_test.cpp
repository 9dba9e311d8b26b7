// The built program's dynamic imports, read from its ELF symbol table.
#include <elf.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tarvel/cli/program_path_test_support.h"
#include "tarvel/state/murokffi/linked_exports.h"

namespace tarvel::cli {
namespace {

template <typename T>
T read_at(const std::string& image, std::size_t offset) {
  T value{};
  if (offset <= image.size() && image.size() - offset >= sizeof(T)) {
    std::memcpy(&value, image.data() + offset, sizeof(T));
  }
  return value;
}

// The names of the undefined symbols in the dynamic symbol table of the 64-bit ELF file `image`.
std::set<std::string> dynamic_imports(const std::string& image) {
  std::set<std::string> names;
  const auto header = read_at<Elf64_Ehdr>(image, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
  const auto section = [&](std::size_t i) {
    return read_at<Elf64_Shdr>(image, header.e_shoff + i * header.e_shentsize);
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      const auto symbol = read_at<Elf64_Sym>(image, symbols.sh_offset + at);
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= strings.sh_size) continue;
      const std::size_t start = strings.sh_offset + symbol.st_name;
      if (start < image.size()) names.emplace(image.c_str() + start);
    }
  }
  return names;
}

// The program imports exactly the listed library exports, so the loader resolves every one of
// them when it starts.
TEST(Program, ImportsEveryLinkedLibraryExport) {
  const auto image = common::read_file(TARVEL_PROGRAM, std::size_t{1} << 30);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  std::set<std::string> imported;
  for (const std::string& name : dynamic_imports(*image)) {
    if (name.starts_with("murok_")) imported.insert(name);
  }
  std::set<std::string> listed;
  for (const murokffi::LinkedExport& e : murokffi::linked_exports()) listed.emplace(e.name);
  EXPECT_EQ(listed.size(), 27u);
  EXPECT_EQ(imported, listed);
}

}  // namespace
}  // namespace tarvel::cli
