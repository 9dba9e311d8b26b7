#pragma once
// Small helpers for code that calls the operating system directly: an owned file descriptor and
// the system's error text in the lower-case form every error of this project uses.

#include <string>
#include <string_view>
#include <utility>

namespace common {

// A file descriptor owned until released; closed when it leaves scope. Not copyable.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { (void)close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns close's result (0 when there was nothing to close), since close can
  // report a failed delayed write.
  int close();

 private:
  int fd_;
};

// The system's text for an errno value with its first letter lower-cased: "connection refused".
std::string system_error_text(int error_number);
// The same for a text the system gave in another way (a resolver's message, for one).
std::string lower_first(std::string_view text);

}  // namespace common
