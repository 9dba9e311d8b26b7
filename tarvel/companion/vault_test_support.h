#pragma once
// Tests only: a vault directory of the test's own, named by TARVEL_COMPANION_VAULT_DIR for as long
// as the object lives, and a random source that repeats one byte.

#include <cstdlib>
#include <cstring>

#include "common/random.h"
#include "common/temp_dir_test_support.h"

namespace tarvel::companion::testing {

class VaultDirScope {
 public:
  VaultDirScope() { ::setenv("TARVEL_COMPANION_VAULT_DIR", dir_.path().c_str(), 1); }
  ~VaultDirScope() { ::unsetenv("TARVEL_COMPANION_VAULT_DIR"); }
  VaultDirScope(const VaultDirScope&) = delete;
  VaultDirScope& operator=(const VaultDirScope&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  common::testing::TempDir dir_;
};

class RepeatedByte final : public common::RandomSource {
 public:
  explicit RepeatedByte(std::uint8_t byte) : byte_(byte) {}
  void fill(std::span<std::uint8_t> out) override { std::memset(out.data(), byte_, out.size()); }

 private:
  std::uint8_t byte_;
};

}  // namespace tarvel::companion::testing
