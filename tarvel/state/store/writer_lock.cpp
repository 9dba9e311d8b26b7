#include "tarvel/state/store/writer_lock.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarvel/state/store/store_log.h"

namespace tarvel::store {

namespace {

common::Error locked_error() { return common::Error(kDatadirLockedError); }

bool try_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Writes this process's lock lines from the start of the file. A failed write is ignored: the
// flock, not the text, is what keeps other writers out.
void write_lock_lines(int fd, const common::Clock& clock) {
  const std::string lines = fmt::format("pid={}\nstarted_unix_nano={}\nhostname={}\n", ::getpid(),
                                        clock.now().unix_nanoseconds(), host_name());
  if (::ftruncate(fd, 0) != 0) return;
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::pwrite(fd, lines.data() + done, lines.size() - done, off_t(done));
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += std::size_t(n);
  }
}

// The pid the lock lines name ("pid=<id>" on the first line), or "unknown".
std::string holder_pid(int fd) {
  char text[64] = {};
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  const std::string_view first(text, n > 0 ? std::size_t(n) : 0);
  const std::string_view line = first.substr(0, first.find('\n'));
  constexpr std::string_view kKey = "pid=";
  const std::string_view pid = line.starts_with(kKey) ? line.substr(kKey.size()) : std::string_view();
  const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
  return digits ? std::string(pid) : "unknown";
}

// Whether `fd` is still the file at `path`: another process may have removed and recreated it
// between our open and our flock.
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat open_file {}, named_file {};
  if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named_file) != 0) return false;
  return open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

}  // namespace

common::Result<WriterLock> WriterLock::acquire(const std::filesystem::path& path, const common::Clock& clock,
                                               common::Logger* log) {
  const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (created >= 0) {
    // A rival that opened the new file first holds its flock now: it took the file over.
    if (!try_flock(created)) {
      ::close(created);
      return std::unexpected(locked_error());
    }
    write_lock_lines(created, clock);
    return WriterLock(path, created);
  }
  if (errno != EEXIST) return std::unexpected(locked_error());

  // The file was left behind if its flock can be had, since a holder keeps it until it exits. It
  // is taken over in place, so no rival can slip a file of its own in between a removal and a
  // re-creation.
  const int existing = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (existing < 0) return std::unexpected(locked_error());
  if (!try_flock(existing) || !still_at_path(existing, path)) {
    ::close(existing);
    return std::unexpected(locked_error());
  }
  store_log(log).printf("stale lock from pid {} taken over", holder_pid(existing));
  write_lock_lines(existing, clock);
  return WriterLock(path, existing);
}

WriterLock::WriterLock(WriterLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void WriterLock::release() {
  if (fd_ < 0) return;
  // Remove while still holding the flock: a rival that opened the old file and flocks it after
  // our close sees that the name no longer leads to it.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvel::store
