// A stand-in for the companion's build child in tests: it reads its whole input and behaves as the
// mode word in it says ("mode":"<word>"), so that each case of the isolated build runs for real in
// a child process.
//
//   silent        exit 0 and write nothing
//   blank_error   write {"error":"   "}, "boom" on stderr, exit 1
//   noisy         5000 bytes on stderr (the digits 0-9 over and over, "END" last), exit 2
//   hang:<path>   start a sleeping grandchild, write "<own pid> <grandchild pid>" to <path>.tmp and
//                 rename it to <path>, sleep for ever
//   segv          crash with a segmentation fault, crash reporting installed
//   echo          write {"echo":"<the input's length>"} and the input back on stdout, exit 0

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "common/crash_report.h"

namespace {

std::string mode_of(const std::string& input) {
  const std::string key = "\"mode\":\"";
  const std::size_t at = input.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return input.substr(start, input.find('"', start) - start);
}

}  // namespace

int main() {
  common::install_crash_reporting();
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string mode = mode_of(input);
  if (mode == "silent") return 0;
  if (mode == "blank_error") {
    std::cout << "{\"error\":\"   \"}\n";
    std::cerr << "boom";
    return 1;
  }
  if (mode == "noisy") {
    std::string noise;
    for (int i = 0; i < 4997; ++i) noise += static_cast<char>('0' + i % 10);
    std::cerr << noise << "END";
    return 2;
  }
  if (mode.starts_with("hang:")) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    const std::string path = mode.substr(5);
    std::ofstream(path + ".tmp") << ::getpid() << " " << grandchild << "\n";
    ::rename((path + ".tmp").c_str(), path.c_str());
    for (;;) ::pause();
  }
  if (mode == "segv") {
    ::raise(SIGSEGV);
    return 0;
  }
  if (mode == "echo") {
    std::cout << input;
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 3;
}
