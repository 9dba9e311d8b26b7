/*
 * Runs an outside tunnel program as a child process and tells it which local ports to publish.
 * start_tunnel picks by mode word, builds the tunnel and starts it; start turns the exposure into
 * ingress text, writes that to a private directory, and passes the path as an argument and the
 * token through the environment. One mutex guards the child, the directory, the endpoint names and
 * the last start message, and is held for the whole of a start.
 */
#include "tarvel/node/tunnel/tunnel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/strings.h"

namespace tarvel::tunnel {
namespace {

// Grace a stopping child gets between SIGTERM and SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(5);

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The directory that holds the ingress file, private to this user.
common::Result<std::filesystem::path> make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // mkdtemp needs the six X's at the very end and overwrites them in place, hence a mutable string
  // that afterwards holds the real path.
  std::string pattern = (base / (std::string(kTunnelDirPrefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return common::fail(common::path_error("mkdtemp", pattern, errno));
  return std::filesystem::path(pattern);
}

common::Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  // O_EXCL refuses a path that already exists, a symbolic link included, so the 0600 mode applies
  // to a file made here; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(common::path_error("open", path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from the bytes already accepted.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return common::fail(common::path_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return common::fail(common::path_error("close", path, errno));
  return {};
}

}  // namespace

std::string normalize_local_addr(std::string_view addr) {
  addr = common::trim_space(addr);
  if (addr.empty()) return "127.0.0.1:0";
  for (std::string_view wildcard : {std::string_view("0.0.0.0:"), std::string_view("[::]:")}) {
    if (starts_with(addr, wildcard)) return "127.0.0.1" + std::string(addr.substr(wildcard.size() - 1));
  }
  return std::string(addr);
}

std::string ingress_config(const TunnelExposure& exposure) {
  const auto host_or = [](std::string_view host, std::string_view placeholder) {
    host = common::trim_space(host);
    return std::string(host.empty() ? placeholder : host);
  };
  std::string out = "ingress:\n";
  if (exposure.http) {
    out += "  - hostname: " + host_or(exposure.http_host, "http.local") + "\n";
    out += "    service: http://" + normalize_local_addr(exposure.http_addr) + "\n";
  }
  if (exposure.p2p) {
    out += "  - hostname: " + host_or(exposure.p2p_host, "p2p.local") + "\n";
    out += "    service: tcp://" + normalize_local_addr(exposure.p2p_listen) + "\n";
  }
  out += "  - service: http_status:404\n";
  return out;
}

ExternalTunnel::ExternalTunnel(std::string program, common::SecretBytes token, std::string token_var)
    : program_(std::move(program)), token_(std::move(token)), token_var_(std::move(token_var)) {}

ExternalTunnel::~ExternalTunnel() {
  child_.reset();  // stopped before its ingress file goes
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(dir_, ignored);
  }
}

common::Status ExternalTunnel::start(const TunnelExposure& exposure) {
  std::string_view token(reinterpret_cast<const char*>(token_.data()), token_.size());
  if (common::trim_space(token).empty()) return common::fail("tunnel-token required for external tunnel");
  common::MutexLock lock(mu_);
  // A child that has already exited still counts as started, so this object never launches a
  // second one.
  if (child_) return {};
  std::vector<std::string> args{"tunnel", "--no-autoupdate"};
  if (exposure.p2p || exposure.http) {
    // A directory left by a failed attempt is used again, so retries do not pile up directories.
    if (dir_.empty()) {
      auto dir = make_private_dir();
      if (!dir) {
        last_ = dir.error().message();
        return common::fail(dir.error());
      }
      dir_ = *dir;
    }
    const std::filesystem::path path = dir_ / "config.yml";
    std::filesystem::remove(path);  // a retried start writes the file afresh
    if (auto written = write_private_file(path, ingress_config(exposure)); !written) {
      last_ = written.error().message();
      return written;
    }
    args.insert(args.end(), {"--config", path.string()});
    // Emptied first so names from a failed attempt do not linger. The host names are kept as
    // given, untrimmed and without the placeholders that ingress_config writes for blank ones.
    endpoints_.clear();
    if (exposure.p2p) endpoints_["p2p"] = exposure.p2p_host;
    if (exposure.http) endpoints_["http"] = exposure.http_host;
  }
  args.emplace_back("run");
  common::process::Command command{.program = program_,
                                   .arguments = std::move(args),
                                   .environment = common::process::environment_with(token_var_, token),
                                   .search_path = true};
  auto started = common::process::Child::start(command, {.stop_grace = kStopGrace});
  // The environment entries include the token in clear text. They are wiped before the result is
  // looked at, so a failed start clears them too.
  for (std::string& entry : command.environment) common::secure_zero(entry.data(), entry.size());
  if (!started) {
    last_ = started.error().message();
    return common::fail(started.error());
  }
  child_ = std::move(*started);
  last_ = "running";
  return {};
}

bool ExternalTunnel::wait_exited(std::chrono::milliseconds timeout) {
  common::process::Child* child = nullptr;
  {
    common::MutexLock lock(mu_);
    // The pointer stays valid after the lock is released because child_ is reset only in the
    // destructor; the tunnel must therefore not be destroyed during a wait. With no child the
    // answer is false at once, whatever the timeout.
    child = child_ ? &*child_ : nullptr;
  }
  // Waited on outside the lock, so status() answers meanwhile; the child lives as long as the tunnel.
  return child != nullptr && child->wait_for(timeout).has_value();
}

std::map<std::string, std::string> ExternalTunnel::endpoints() const {
  common::MutexLock lock(mu_);
  return endpoints_;
}

TunnelStatusProvider::Health ExternalTunnel::status() const {
  common::MutexLock lock(mu_);
  // A child outranks last_, so an error from an earlier attempt no longer shows once a retry has
  // succeeded.
  if (child_) return child_->exited() ? Health{false, "exited"} : Health{true, "running"};
  if (!last_.empty()) return {false, last_};
  return {false, "not_started"};
}

std::filesystem::path ExternalTunnel::config_path() const {
  common::MutexLock lock(mu_);
  return dir_.empty() ? std::filesystem::path() : dir_ / "config.yml";
}

common::Result<std::unique_ptr<ExternalTunnel>> start_tunnel(std::string_view mode, std::string program,
                                                             common::SecretBytes token, std::string token_var,
                                                             const TunnelExposure& exposure) {
  const std::string word = common::to_lower(common::trim_space(mode));
  // Success with a null pointer: callers must test the pointer as well as the result.
  if (word.empty() || word == "none") return std::unique_ptr<ExternalTunnel>();
  if (word != kTunnelModeWord && word != "cloudflare" && word != "cloudflared") {
    return common::fail("unsupported tunnel mode: {}", word);
  }
  auto tunnel = std::make_unique<ExternalTunnel>(std::move(program), std::move(token), std::move(token_var));
  // Returning here destroys the tunnel, which also removes any ingress directory it had made; only
  // the error reaches the caller.
  if (auto started = tunnel->start(exposure); !started) return common::fail(started.error());
  return tunnel;
}

}  // namespace tarvel::tunnel
