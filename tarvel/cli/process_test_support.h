#pragma once
// Tests only: the built `tarvel` program run in the background with its output read line by line,
// and loopback ports held or picked free for it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/cli/program_path_test_support.h"

namespace tarvel::cli::testing {

using namespace std::chrono_literals;

inline std::filesystem::path program() { return std::filesystem::path(TARVEL_PROGRAM); }

// What the test waits for at most before it calls a process stuck; never a pause.
inline constexpr auto kPatience = 60s;

// A listening socket on 127.0.0.1 that holds its port until released.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port = 0) {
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
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// A port free now (the kernel picked it and it was released again).
inline std::uint16_t free_port() { return HeldPort().port(); }

// A running `tarvel` with its standard output and error read line by line.
class Process {
 public:
  // Runs `executable` (by default the program) with `args`, its environment extended by
  // `env_extra` ("NAME=value" entries).
  explicit Process(std::vector<std::string> args, std::vector<std::string> env_extra = {},
                   std::string executable = program().string()) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv_texts{std::move(executable)};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (const std::string& entry : env_extra) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> argv;
      for (std::string& text : argv_texts) argv.push_back(text.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until a line holding `text` arrives; false at the end of output or after kPatience.
  bool wait_for(std::string_view text) { return wait_for_line(text).has_value(); }
  // The same, giving the whole line.
  std::optional<std::string> wait_for_line(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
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
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  int wait() {
    if (!status_) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return *status_;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  std::string partial_;
  std::optional<int> status_;
};

}  // namespace tarvel::cli::testing
