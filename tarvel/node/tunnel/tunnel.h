#pragma once
// The tunnel client: publishes the node's peer-to-peer port and dashboard through an outside tunnel
// program, run as a child process with a generated ingress file. The node asks for it by mode; the
// one mode starts the program as
//   <program> tunnel --no-autoupdate [--config <dir>/config.yml] run
// with the operator's token only in the child's environment (never on its command line, where every
// local user could read it). The ingress file lives in a private directory (mode 0700) made under
// $TMPDIR, removed again when the tunnel is destroyed.
//
// The program is looked up in PATH when its name has no slash, starts with its standard streams on
// /dev/null (nothing of its output is read), and leads a process group of its own that ends with
// the node.
//
// Threading: start(), status() and endpoints() may be called from any thread; the child's waiter
// records its exit, which is all status() consults.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "common/secret.h"

namespace tarvel::tunnel {

// What the dashboard reads of a running tunnel.
class TunnelStatusProvider {
 public:
  virtual ~TunnelStatusProvider() = default;
  // Endpoint name ("p2p", "http") to the host name the operator gave for it (may be empty).
  virtual std::map<std::string, std::string> endpoints() const = 0;
  virtual std::string name() const = 0;
  struct Health {
    bool healthy = false;
    std::string detail;  // "running", "exited", "not_started" or the start error
  };
  virtual Health status() const = 0;
};

// What the tunnel publishes.
struct TunnelExposure {
  bool p2p = false;
  bool http = false;
  std::string p2p_listen{};  // the node's P2P listen address
  std::string http_addr{};   // the dashboard's address
  std::string p2p_host{};    // public host names; empty: "p2p.local" / "http.local" in the file
  std::string http_host{};
};

inline constexpr std::string_view kTunnelModeWord = "external";
inline constexpr std::string_view kDefaultTunnelProgram = "tunnel-client";
inline constexpr std::string_view kDefaultTunnelTokenVar = "TARVEL_TUNNEL_TOKEN";
inline constexpr std::string_view kTunnelDirPrefix = "tarvel-tunnel-";

// The address the tunnel program dials locally: trimmed; empty gives "127.0.0.1:0"; a wildcard host
// ("0.0.0.0:", "[::]:") becomes 127.0.0.1, the port kept; anything else unchanged.
std::string normalize_local_addr(std::string_view addr);

// The ingress file: "ingress:", the HTTP rule when exposed, the P2P rule when exposed, then the
// catch-all 404 rule; one rule line per line, each ended by a line feed.
std::string ingress_config(const TunnelExposure& exposure);

// The one tunnel kind: an outside program started once and stopped with the node.
class ExternalTunnel final : public TunnelStatusProvider {
 public:
  // `token_var` names the environment variable that carries the token to the child.
  ExternalTunnel(std::string program, common::SecretBytes token, std::string token_var);
  // Stops a child still running (SIGTERM to its group, then SIGKILL after 5 s), waits until it is
  // reaped and removes the ingress directory.
  ~ExternalTunnel() override;
  ExternalTunnel(const ExternalTunnel&) = delete;
  ExternalTunnel& operator=(const ExternalTunnel&) = delete;

  // Writes the ingress file when anything is exposed and starts the program; a second call after a
  // successful one does nothing. Errors, each also kept for status(): "tunnel-token required for
  // external tunnel" (a blank token), the directory or file error, the spawn error.
  common::Status start(const TunnelExposure& exposure);

  std::map<std::string, std::string> endpoints() const override;
  std::string name() const override { return std::string(kTunnelModeWord); }
  Health status() const override;

  // Waits up to `timeout` for a started child to end; whether it has.
  bool wait_exited(std::chrono::milliseconds timeout);

  // The ingress file, when one was written.
  std::filesystem::path config_path() const;

 private:
  const std::string program_;
  const common::SecretBytes token_;
  const std::string token_var_;

  mutable common::Mutex mu_;
  std::optional<common::process::Child> child_ GUARDED_BY(mu_);  // set once, by the first start
  std::string last_ GUARDED_BY(mu_);
  std::map<std::string, std::string> endpoints_ GUARDED_BY(mu_);
  std::filesystem::path dir_ GUARDED_BY(mu_);  // the private ingress directory
};

// Starts the tunnel named by `mode` (trimmed, any letter case): "" or "none" give no tunnel (null,
// no error); "external", and its aliases "cloudflare" and "cloudflared", build an ExternalTunnel and
// start it; any other mode fails with "unsupported tunnel mode: <mode lower-cased>".
common::Result<std::unique_ptr<ExternalTunnel>> start_tunnel(std::string_view mode, std::string program,
                                                             common::SecretBytes token, std::string token_var,
                                                             const TunnelExposure& exposure);

}  // namespace tarvel::tunnel
