#pragma once
// Tests only: the built `tarvel` program, found beside the running test binary (both land in bin/),
// so no build path is compiled into a test object.

#include <filesystem>
#include <string>

namespace tarvel::cli::testing {

inline const char* program_path() {
  static const std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvel").string();
  return path.c_str();
}

}  // namespace tarvel::cli::testing

#define TARVEL_PROGRAM (::tarvel::cli::testing::program_path())
