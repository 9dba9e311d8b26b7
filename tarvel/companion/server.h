#pragma once
// The companion service: one HTTP server on a loopback address through which browser pages keep
// every wallet secret on this machine. Each request is served on a task of its own; the server
// record below is all that requests share.
//
// It serves plain HTTP on loopback only: the answers of its vault routes are wallet secrets, so
// an address of another interface is refused. The header, idle and body time-outs of the common
// server apply; nothing times out inside a handler, so a long transfer build holds only its own
// request.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/mutex.h"
#include "common/secret.h"
#include "tarvel/companion/build_children.h"
#include "tarvel/companion/guess_limit.h"
#include "tarvel/companion/limits.h"

namespace tarvel::companion {

// The record every request shares. Threading: the network and clock are set once before serving;
// the unlocked vault keys are guarded by mu_, held only to copy one key in or out; the guess limit
// guards itself.
class ClientScannerServer {
 public:
  explicit ClientScannerServer(std::string network, common::Clock& clock = common::real_clock(),
                               BuildChildOptions builds = {})
      : network_(std::move(network)), clock_(clock), build_options_(std::move(builds)) {}

  // The network name the companion was started for, unchanged (it selects nothing: this build
  // knows one network).
  const std::string& network() const { return network_; }
  common::Clock& clock() const { return clock_; }

  // Keeps a copy of the key of the vault of `email` (trimmed, lower-cased) until the process ends,
  // replacing an earlier one; an empty key is ignored.
  void remember_vault_key(std::string_view email, const common::SecretBytes& key);
  // A copy of the key remembered for `email`, or nullopt.
  std::optional<common::SecretBytes> unlocked_vault_key(std::string_view email) const;

  // How transfer builds start their children, and the places they take while they run.
  const BuildChildOptions& build_options() const { return build_options_; }
  BuildGate& build_gate() { return build_gate_; }

  // The wrong proofs of each vault, which space out its tries.
  VaultGuessLimit& vault_guesses() { return vault_guesses_; }

 private:
  const std::string network_;
  common::Clock& clock_;
  mutable common::Mutex mu_;
  std::map<std::string, common::SecretBytes, std::less<>> unlocked_vault_keys_ GUARDED_BY(mu_);  // only grows
  const BuildChildOptions build_options_;
  BuildGate build_gate_;
  VaultGuessLimit vault_guesses_{clock_};
};

struct CompanionOptions {
  // "host:port" on a loopback host (an address of 127.0.0.0/8, ::1 or "localhost"); port 0 picks
  // a free port.
  std::string listen{kDefaultListen};
  std::string network{kDefaultNetwork};
  // The public dashboard's https origin, whose pages may read answers besides loopback pages; ""
  // admits none.
  std::string dashboard_origin{};
  // How transfer builds start their children (tests inject a fake program and short limits).
  BuildChildOptions builds{};
};

// A running companion.
class Companion {
 public:
  // Checks the options, listens and starts serving. Errors: those of net::split_host_port
  // ("address 127.0.0.1: missing port in address"), "refusing non-loopback listen address
  // <address>: the companion serves wallet secrets to this machine only", those of
  // check_dashboard_origin, and the listener's ("listen tcp 127.0.0.1:28777: ... address already
  // in use"). REQUIRES: `clock` outlives the companion.
  static common::Result<std::unique_ptr<Companion>> start(CompanionOptions options,
                                                          common::Clock& clock = common::real_clock());

  // The bound address, with the real port when port 0 was asked for.
  std::string address() const { return http_->address(); }
  std::uint16_t port() const { return http_->port(); }

  // Stops serving and waits for every request to end (also on destruction).
  void stop() { http_->stop(); }

 private:
  Companion(std::string network, common::Clock& clock, BuildChildOptions builds)
      : record_(std::move(network), clock, std::move(builds)) {}

  ClientScannerServer record_;
  std::unique_ptr<common::http::Server> http_;  // stopped before record_ goes
};

}  // namespace tarvel::companion
