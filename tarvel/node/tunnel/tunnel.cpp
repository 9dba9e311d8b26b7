#include "tarvel/node/tunnel/tunnel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "common/strings.h"

extern char** environ;

namespace tarvel::tunnel {
namespace {

// Grace a stopping child gets between SIGTERM and SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(5);

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The directory that holds the ingress file, private to this user.
common::Result<std::filesystem::path> make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = (base / (std::string(kTunnelDirPrefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return common::fail(common::path_error("mkdtemp", pattern, errno));
  return std::filesystem::path(pattern);
}

common::Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(common::path_error("open", path, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::fail(common::path_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return common::fail(common::path_error("close", path, errno));
  return {};
}

// The node's environment without `var`, then `var=<token>`. The strings are wiped by the caller.
std::vector<std::string> child_environment(std::string_view var, const common::SecretBytes& token) {
  std::vector<std::string> env;
  const std::string prefix = std::string(var) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!starts_with(*entry, prefix)) env.emplace_back(*entry);
  }
  std::string own = prefix;
  own.append(reinterpret_cast<const char*>(token.data()), token.size());
  env.push_back(std::move(own));
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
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
  pid_t running = -1;
  {
    std::lock_guard lock(mu_);
    if (child_ > 0 && !exited_) running = child_;
  }
  if (running > 0) {
    ::kill(running, SIGTERM);
    if (!wait_exited(kStopGrace)) ::kill(running, SIGKILL);
  }
  if (waiter_.joinable()) waiter_.join();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

common::Status ExternalTunnel::start(const TunnelExposure& exposure) {
  std::string_view token(reinterpret_cast<const char*>(token_.data()), token_.size());
  if (common::trim_space(token).empty()) return common::fail("tunnel-token required for external tunnel");
  std::lock_guard lock(mu_);
  if (child_ > 0) return {};
  std::vector<std::string> args{program_, "tunnel", "--no-autoupdate"};
  if (exposure.p2p || exposure.http) {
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
    endpoints_.clear();
    if (exposure.p2p) endpoints_["p2p"] = exposure.p2p_host;
    if (exposure.http) endpoints_["http"] = exposure.http_host;
  }
  args.emplace_back("run");
  if (auto spawned = spawn_locked(args); !spawned) {
    last_ = spawned.error().message();
    return spawned;
  }
  last_ = "running";
  waiter_ = std::thread([this, pid = child_] { wait_child(pid); });
  return {};
}

common::Status ExternalTunnel::spawn_locked(const std::vector<std::string>& args) {
  std::vector<std::string> argv_texts = args;
  std::vector<std::string> env_texts = child_environment(token_var_, token_);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  // The child's standard streams are not connected: nothing of its output is read.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (std::string& text : env_texts) common::secure_zero(text.data(), text.size());
  if (rc != 0) return common::fail(common::Error::wrap("start " + program_, common::errno_error(rc)));
  child_ = pid;
  return {};
}

void ExternalTunnel::wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  exited_cv_.notify_all();
}

bool ExternalTunnel::wait_exited(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return exited_cv_.wait_for(lock, timeout, [&] { return child_ > 0 && exited_; });
}

std::map<std::string, std::string> ExternalTunnel::endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

TunnelStatusProvider::Health ExternalTunnel::status() const {
  std::lock_guard lock(mu_);
  if (child_ > 0) return exited_ ? Health{false, "exited"} : Health{true, "running"};
  if (!last_.empty()) return {false, last_};
  return {false, "not_started"};
}

std::filesystem::path ExternalTunnel::config_path() const {
  std::lock_guard lock(mu_);
  return dir_.empty() ? std::filesystem::path() : dir_ / "config.yml";
}

common::Result<std::unique_ptr<ExternalTunnel>> start_tunnel(std::string_view mode, std::string program,
                                                             common::SecretBytes token, std::string token_var,
                                                             const TunnelExposure& exposure) {
  const std::string word = common::to_lower(common::trim_space(mode));
  if (word.empty() || word == "none") return std::unique_ptr<ExternalTunnel>();
  if (word != kTunnelModeWord && word != "cloudflare" && word != "cloudflared") {
    return common::fail("unsupported tunnel mode: {}", word);
  }
  auto tunnel = std::make_unique<ExternalTunnel>(std::move(program), std::move(token), std::move(token_var));
  if (auto started = tunnel->start(exposure); !started) return common::fail(started.error());
  return tunnel;
}

}  // namespace tarvel::tunnel
