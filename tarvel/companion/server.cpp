/*
 * Starts the companion service and keeps the vault keys that its requests share. Start-up first
 * checks the listen address and dashboard origin, then builds the record, and opens the port last,
 * so a refused option never leaves a listener behind. Each request passes the gate before it is
 * routed with that one record. Keys go in and come out as copies under a single normalised name.
 */
#include "tarvel/companion/server.h"

#include <utility>

#include "common/loopback.h"
#include "common/net.h"
#include "common/net_addr.h"
#include "common/strings.h"
#include "tarvel/companion/request_gate.h"
#include "tarvel/companion/routes.h"

namespace tarvel::companion {

void ClientScannerServer::remember_vault_key(std::string_view email, const common::SecretBytes& key) {
  if (key.empty()) return;
  // Key and name are copied before the lock is taken, so other requests wait only for the map
  // update.
  common::SecretBytes copy(key.span());
  std::string name = common::to_lower(common::trim_space(email));
  const common::MutexLock lock(mu_);
  unlocked_vault_keys_.insert_or_assign(std::move(name), std::move(copy));
}

std::optional<common::SecretBytes> ClientScannerServer::unlocked_vault_key(std::string_view email) const {
  const std::string name = common::to_lower(common::trim_space(email));
  const common::MutexLock lock(mu_);
  const auto found = unlocked_vault_keys_.find(name);
  if (found == unlocked_vault_keys_.end() || found->second.empty()) return std::nullopt;
  // The returned copy is built before the lock is released, so a concurrent replacement cannot
  // change it midway.
  return common::SecretBytes(found->second.span());
}

common::Result<std::unique_ptr<Companion>> Companion::start(CompanionOptions options, common::Clock& clock) {
  if (auto split = common::net::split_host_port(options.listen); !split) return std::unexpected(std::move(split.error()));
  if (!common::net::is_loopback_addr(options.listen)) {
    return common::fail("refusing non-loopback listen address {}: the companion serves wallet secrets to this machine only",
                        options.listen);
  }
  if (auto checked = check_dashboard_origin(options.dashboard_origin); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::unique_ptr<Companion> companion(new Companion(std::move(options.network), clock, std::move(options.builds)));
  // The handler keeps this reference; the record lives on the heap and stays put when the owning
  // pointer is returned.
  ClientScannerServer& record = companion->record_;
  auto http = common::http::Server::start(
      {.listen = std::move(options.listen)},
      gated_handler([&record](common::http::Exchange& exchange) { return route(record, exchange); },
                    std::move(options.dashboard_origin)),
      clock);
  if (!http) return std::unexpected(std::move(http.error()));
  companion->http_ = std::move(*http);
  return companion;
}

}  // namespace tarvel::companion
