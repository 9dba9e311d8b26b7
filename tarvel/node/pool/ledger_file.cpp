#include "tarvel/node/pool/ledger_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files.h"
#include "common/posix.h"
#include "common/strings.h"

namespace tarvel::pool {
namespace {

// Far above any real ledger (4,096 shares and the workers of a pool are a few megabytes), and a
// bound on what a wrong path can make us read.
constexpr std::size_t kMaxLedgerBytes = 64 << 20;

// Holds "<ledger>.lock" with an exclusive flock until destroyed. The lock belongs to the open file,
// so it is released when the holder exits however it ends, and the file itself may stay behind.
class LedgerLock {
 public:
  static common::Result<LedgerLock> acquire(const std::filesystem::path& ledger_path) {
    std::filesystem::path path = ledger_path;
    path += ".lock";
    if (path.native().find('\0') != std::string::npos) return std::unexpected(common::path_error("open", path, EINVAL));
    if (const auto dir = path.parent_path(); !dir.empty()) {
      if (auto made = common::make_directories(dir, 0700); !made) return std::unexpected(made.error());
    }
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(common::path_error("open", path, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(common::path_error("flock", path, errno));
    }
    return LedgerLock(std::move(fd));
  }

 private:
  explicit LedgerLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;  // closing the last descriptor releases the flock
};

}  // namespace

common::Result<Config> load(const std::filesystem::path& path, const common::Clock& clock) {
  auto text = common::read_file(path, kMaxLedgerBytes);
  if (!text) return std::unexpected(text.error());
  auto config = decode_ledger(*text);
  if (!config) return config;
  config->normalize(clock);
  if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
  return config;
}

common::Status save(const std::filesystem::path& path, Config& config, const common::Clock& clock) {
  if (common::trim_space(path.native()).empty()) return common::fail("pool config path is empty");
  config.normalize(clock);
  if (auto valid = validate(config); !valid) return valid;
  auto text = encode_ledger(config);
  if (!text) return std::unexpected(text.error());
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = common::make_directories(dir, 0700); !made) return made;
  }
  return common::write_file_atomic(path, common::as_bytes(*text), 0600);
}

common::Status update(const std::filesystem::path& path, const std::function<common::Status(Config&)>& change,
                      const std::function<Config()>& fresh, const common::Clock& clock) {
  if (common::trim_space(path.native()).empty()) return common::fail("pool config path is empty");
  auto lock = LedgerLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  auto config = load(path, clock);
  if (!config && fresh && config.error().is(common::kNotExistError)) config = fresh();
  if (!config) return std::unexpected(config.error());
  if (auto changed = change(*config); !changed) return changed;
  return save(path, *config, clock);
}

std::filesystem::path ledger_path(std::string_view datadir, std::string_view pool_config) {
  if (const std::string_view trimmed = common::trim_space(pool_config); !trimmed.empty()) {
    return std::filesystem::path(trimmed);
  }
  // Joined and cleaned as a path: an empty directory is the current one, so the result is relative.
  return (std::filesystem::path(datadir) / "pool" / "pool-config.json").lexically_normal();
}

}  // namespace tarvel::pool
