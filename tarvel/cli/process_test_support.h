#pragma once
// Tests only: the built `tarvel` program run in the background with its output read line by line,
// and loopback ports held or picked free for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net.h"
#include "common/patience_test_support.h"
#include "common/process.h"
#include "tarvel/cli/program_path_test_support.h"

namespace tarvel::cli::testing {

using namespace std::chrono_literals;

inline std::filesystem::path program() { return std::filesystem::path(TARVEL_PROGRAM); }

// What the test waits for at most before it calls a process stuck; never a pause.
inline constexpr auto kPatience = common::testing::kPatience;

// The first port the kernel hands out by itself, to bind(0) and to outgoing connections alike.
inline std::uint16_t first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low && low > 0 && low < 65536 ? std::uint16_t(low) : std::uint16_t(32768);
}

// A listening socket on 127.0.0.1 that holds its port until released.
class HeldPort {
 public:
  // Without a port, one below the kernel's own range: a test that picks a port, releases it and
  // starts the program on it would otherwise race every connection the tests beside it open, any of
  // which may be given that port in between. (Ports from 28000 up stay clear of the program's own.)
  HeldPort() {
    constexpr std::uint16_t kLowest = 10000;
    const std::uint16_t end = std::min<std::uint16_t>(first_ephemeral_port(), 28000);
    if (end > kLowest) {
      thread_local std::mt19937 draw{std::random_device{}()};
      std::uniform_int_distribution<unsigned> pick(kLowest, end - 1u);
      for (int tries = 0; tries < 64 && !bound_; ++tries) open(std::uint16_t(pick(draw)));
    }
    if (!bound_) open(0);
  }
  explicit HeldPort(std::uint16_t port) { open(port); }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void open(std::uint16_t port) {
    release();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// A port free now (picked as HeldPort picks one, and released again).
inline std::uint16_t free_port() { return HeldPort().port(); }

// Connects to `port` on 127.0.0.1 until its listener opens (a program may print that it listens
// before it does); null after kPatience.
inline std::unique_ptr<common::net::Conn> connect_when_open(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10))) return std::move(*conn);
    std::this_thread::yield();
  }
  return nullptr;
}

// A running `tarvel` with its standard output and error read line by line.
class Process {
 public:
  // Runs `executable` (by default the program; a bare name is looked up in PATH) with `args`, its
  // environment extended by `env_extra` ("NAME=value" entries). Killed, if still running, when the
  // Process goes.
  explicit Process(std::vector<std::string> args, std::vector<std::string> env_extra = {},
                   std::string executable = program().string()) {
    auto started = common::process::Child::start(
        {.program = std::move(executable),
         .arguments = std::move(args),
         .environment = common::process::environment_with(std::move(env_extra)),
         .search_path = true},
        {.output = {common::process::Sink::Kind::pipe}, .errors = {common::process::Sink::Kind::output}});
    EXPECT_TRUE(started) << started.error().message();
    if (started) child_.emplace(std::move(*started));
  }

  // Reads until a line holding `text` arrives; false at the end of output or after `patience`.
  bool wait_for(std::string_view text, std::chrono::milliseconds patience = kPatience) {
    return wait_for_line(text, patience).has_value();
  }
  // The same, giving the whole line.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      for (; seen_ < lines_.size(); ++seen_) {
        if (lines_[seen_].find(text) != std::string::npos) return lines_[seen_++];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  // Everything printed until the process closed its output.
  // Everything printed so far and until the child falls silent for the patience, or at most one
  // patience in all: a child that keeps logging must not keep a failing test waiting for ever.
  std::string rest() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline &&
           read_some(static_cast<int>(std::chrono::milliseconds(kPatience).count()))) {
    }
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all + partial_;
  }
  // Sends `number` to the program (and its process group) while it runs.
  void signal(int number) {
    if (child_) child_->signal(number);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The exit status; 128 and the signal when a signal ended it; -1 when it never started.
  int wait() { return child_ ? child_->wait().shell_status() : -1; }
  // The exit status as wait() gives it once the process ended, without waiting; nullopt while it
  // runs.
  std::optional<int> exited() const {
    if (!child_) return -1;
    const auto exit = child_->exited();
    return exit ? std::optional<int>(exit->shell_status()) : std::nullopt;
  }

 private:
  bool read_some(int timeout_ms) {
    if (!child_) return false;
    pollfd p{child_->output(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(child_->output(), buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  std::optional<common::process::Child> child_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  std::string partial_;
};

}  // namespace tarvel::cli::testing
