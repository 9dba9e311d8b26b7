/*
 * Builds each line from an optional time prefix and the message, then passes it to the sink while
 * holding the mutex. A sink must therefore not print through the same logger.
 */
#include "common/log.h"

#include <cstdio>

namespace common {
namespace {

LogSink file_sink(std::FILE* file) {
  return [file](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  };
}

}  // namespace

LogSink stdout_sink() { return file_sink(stdout); }
LogSink stderr_sink() { return file_sink(stderr); }

std::string log_tags(std::initializer_list<std::string_view> tags) {
  std::string out;
  for (std::string_view tag : tags) {
    out.push_back('[');
    out += tag;
    out.push_back(']');
  }
  // No tags give an empty string, not a lone space.
  if (!out.empty()) out.push_back(' ');
  return out;
}

Logger::Logger(LogSink sink, LogPrefix prefix, Clock& clock, bool utc)
    : sink_(std::move(sink)), prefix_(prefix), clock_(clock), utc_(utc) {}

void Logger::print(std::string_view message) {
  std::string line;
  // The longest prefix takes 26 characters and the newline one, so 32 spare bytes avoid a second
  // allocation.
  line.reserve(message.size() + 32);
  std::lock_guard lock(mutex_);
  // The time is read under the lock so that lines appear in time order.
  if (prefix_ != LogPrefix::none) {
    const Time now = clock_.now();
    line += format_log_prefix(utc_ ? now.utc() : now.local());
    if (prefix_ == LogPrefix::info) line += "INFO: ";
  }
  line += message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  sink_(line);
}

}  // namespace common
