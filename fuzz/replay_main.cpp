// The replay driver: in builds without libFuzzer, every target is compiled into this one program,
// which feeds the target named first every file under the paths given (files, or folders walked
// recursively, in sorted order). A failed property aborts inside the target, so a regression of a
// past finding fails the test run with the file name printed just before. Run it by hand the same
// way:
//   build/bin/fuzz_replay tx fuzz/corpus/tx/<file>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

const tarvel::fuzz::ReplayTarget* find_target(std::string_view name) {
  for (std::size_t i = 0; i < tarvel::fuzz::kReplayTargetCount; ++i) {
    if (tarvel::fuzz::kReplayTargets[i].name == name) return &tarvel::fuzz::kReplayTargets[i];
  }
  return nullptr;
}

std::vector<std::filesystem::path> input_files(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const fs::path path(argv[i]);
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      std::exit(2);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const auto* target = argc > 1 ? find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_FILE_OR_FOLDER...; %s%s\n", argv[0],
                 argc > 1 ? "no such target: " : "no target named", argc > 1 ? argv[1] : "");
    return 2;
  }
  const auto files = input_files(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_FILE_OR_FOLDER...; no input found\n", argv[0]);
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    // An exactly sized heap copy, so a sanitizer build catches a read one byte past the input.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s\n", file.c_str());
    target->run(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
