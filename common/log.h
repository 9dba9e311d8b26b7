#pragma once
// Plain-text log lines for long-running commands: an optional standard prefix (local date and
// time, "2006/01/02 15:04:05 ", optionally followed by "INFO: "), the message, and a newline
// when the message lacks one. Bracketed tags ("[Mine] height=5 hash=...") have a helper.
//
// Thread-safe: each line reaches the sink in one call, and calls never overlap, so lines from
// concurrent threads never interleave.

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/clock.h"

namespace common {

// Receives one complete line, newline included, per call.
using LogSink = std::function<void(std::string_view line)>;

// Sinks that write each line to the process's standard output or error stream and flush it.
LogSink stdout_sink();
LogSink stderr_sink();

enum class LogPrefix {
  none,       // "message"
  timestamp,  // "2006/01/02 15:04:05 message"
  info,       // "2006/01/02 15:04:05 INFO: message"
};

// "[Mine] " for {"Mine"}; "[MurokNative][PayloadApply] " for two tags.
std::string log_tags(std::initializer_list<std::string_view> tags);

class Logger {
 public:
  // Times come from `clock`, shown in the local zone unless `utc`. REQUIRES: `clock` outlives
  // the logger.
  explicit Logger(LogSink sink = stdout_sink(), LogPrefix prefix = LogPrefix::none, Clock& clock = real_clock(),
                  bool utc = false);

  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

  // log_tags(tags) followed by the formatted message.
  template <typename... Args>
  void tagged(std::initializer_list<std::string_view> tags, fmt::format_string<Args...> format, Args&&... args) {
    print(log_tags(tags) + fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  LogSink sink_;
  LogPrefix prefix_;
  Clock& clock_;
  bool utc_;
  std::mutex mutex_;  // serialises sink_ calls
};

}  // namespace common
