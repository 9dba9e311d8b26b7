#pragma once
// Tests only: a stand-in for the outside tunnel program.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "common/temp_dir_test_support.h"

namespace tarvel::tunnel::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline common::SecretBytes secret(std::string_view text) {
  return common::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A stand-in tunnel program: records its process id, its arguments (one a line), its environment and
// the ingress file it was given into $STUB_RECORD, then exits, or keeps running while $STUB_HOLD is
// set.
class StubProgram {
 public:
  StubProgram() {
    path_ = dir_.path() / "stub-tunnel";
    std::ofstream(path_) << "#!/bin/sh\n"
                            "rec=\"$STUB_RECORD\"\n"
                            "echo $$ > \"$rec/pid\"\n"
                            "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
                            "env > \"$rec/env\"\n"
                            "prev=\n"
                            "for a in \"$@\"; do [ \"$prev\" = --config ] && cp \"$a\" \"$rec/config\"; prev=$a; done\n"
                            "[ -n \"$STUB_READY\" ] && echo ready > \"$STUB_READY\"\n"
                            "[ -n \"$STUB_HOLD\" ] && exec sleep 600\n"
                            "exit 0\n";
    ::chmod(path_.c_str(), 0755);
    ::setenv("STUB_RECORD", record().c_str(), 1);
    ::unsetenv("STUB_READY");
    ::unsetenv("STUB_HOLD");
  }
  ~StubProgram() {
    ::unsetenv("STUB_HOLD");
    ::unsetenv("STUB_READY");
  }

  // Makes the program, once recorded, keep running and report so through a pipe that
  // wait_recorded() reads.
  void hold_and_report() {
    const std::filesystem::path fifo = dir_.path() / "ready";
    ::mkfifo(fifo.c_str(), 0600);
    ready_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::setenv("STUB_READY", fifo.c_str(), 1);
    ::setenv("STUB_HOLD", "1", 1);
  }
  // Whether the program reported its record within `patience`.
  bool wait_recorded(std::chrono::milliseconds patience) {
    pollfd p{ready_fd_, POLLIN, 0};
    const bool ready = ::poll(&p, 1, static_cast<int>(patience.count())) > 0;
    ::close(ready_fd_);
    return ready;
  }

  std::string path() const { return path_.string(); }
  std::filesystem::path record() const { return dir_.path(); }
  std::string args() const { return slurp(record() / "args"); }
  std::string env() const { return slurp(record() / "env"); }
  std::string config() const { return slurp(record() / "config"); }
  pid_t pid() const { return static_cast<pid_t>(std::atoi(slurp(record() / "pid").c_str())); }

 private:
  common::testing::TempDir dir_;
  std::filesystem::path path_;
  int ready_fd_ = -1;
};

}  // namespace tarvel::tunnel::testing
