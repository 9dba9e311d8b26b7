#include "common/process_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/posix.h"
#include "common/strings.h"

namespace common {
namespace {

constexpr std::size_t kProcFileBytes = 4096;

// A file of /proc, which reports no size: read until its end, at most kProcFileBytes. The error is
// the errno of the open or read.
std::expected<std::string, int> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string text(kProcFileBytes, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::string boot_id() {
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id");
  return text ? std::string(trim_space(*text)) : std::string();
}

// What /proc/<pid>/stat says of a process: its state letter and start time in clock ticks after boot.
struct ProcStat {
  char state = '?';
  std::string start_ticks;
};

// Fields after the command name, which is in parentheses and may itself hold blanks and ')'.
std::optional<ProcStat> parse_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    fields.push_back(trim_space(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Field 3 of the file is the state, field 22 the start time.
  constexpr std::size_t kState = 0, kStartTime = 19;
  if (fields.size() <= kStartTime || fields[kState].size() != 1) return std::nullopt;
  return ProcStat{fields[kState][0], std::string(fields[kStartTime])};
}

const std::string& this_boot() {
  static const std::string id = boot_id();
  return id;
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid) {
  auto text = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  const auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  return fmt::format("{}/{}/{}", this_boot(), pid, stat->start_ticks);
}

std::string this_process_identity() {
  // Kept with the pid it names: a child forked from this process is another process, and must not
  // go on naming its parent (its claims and leases would then outlive it for as long as the parent
  // runs).
  static std::mutex mutex;
  static pid_t named = 0;
  static std::string identity;
  const pid_t pid = ::getpid();
  std::lock_guard lock(mutex);
  if (named != pid) {
    identity = process_identity(pid).value_or(fmt::format("{}/{}/", this_boot(), pid));
    named = pid;
  }
  return identity;
}

bool process_running(std::string_view identity) {
  const std::size_t first = identity.find('/');
  const std::size_t second = first == std::string_view::npos ? first : identity.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view boot = identity.substr(0, first);
  const std::string_view pid_text = identity.substr(first + 1, second - first - 1);
  const std::string_view start = identity.substr(second + 1);
  int pid = 0;
  const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size() || pid <= 0) {
    return false;
  }
  if (!boot.empty() && !this_boot().empty() && boot != this_boot()) return false;
  auto text = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return text.error() != ENOENT && text.error() != ESRCH;
  const auto stat = parse_stat(*text);
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // A name made where the start time could not be read vouches for the process id alone.
  return start.empty() || stat->start_ticks == start;
}

}  // namespace common
