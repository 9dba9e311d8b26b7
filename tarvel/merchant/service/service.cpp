/*
 * Ties together what requests and background loops share: configuration, store, network clients,
 * loop control and the state behind `mu_`. Construction comes first, then the passes are set, then
 * start_background runs them. Runtime state and workspace keys are handed out as copies made under
 * the mutex, so no caller keeps a reference into them.
 */
#include "tarvel/merchant/service/service.h"

#include <cassert>
#include <utility>

#include "common/strings.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/merchant/credentials.h"

namespace tarvel::merchant {
namespace {

wallet::WalletOptions wallet_options_on(common::Clock& clock) {
  wallet::WalletOptions options;
  options.clock = &clock;
  return options;
}

}  // namespace

// Members are built in the order the header declares them: `cfg_` and `store_` must stay ahead of
// those that read them, and `config` itself has been moved from by then.
Service::Service(Config config, std::unique_ptr<Store> store, TrustedProxies proxies, std::string_view rpc_token)
    : cfg_(std::move(config)),
      store_(std::move(store)),
      wallet_locks_(std::make_unique<WalletLocks>(*store_)),
      proxies_(std::move(proxies)),
      rpc_(cfg_.rpc_url, rpc_token, cfg_.rpc_timeout),
      http_client_({.timeout = cfg_.webhook_http_timeout}),
      webhook_allowed_networks_(TrustedProxies::parse(cfg_.webhook_allow_networks)),
      wallet_options_(wallet_options_on(store_->clock())),
      env_(params::process_env()) {
  assert(store_ != nullptr);
}

// The feature states, `mu_` and the runtime state are declared after the loops and so destroyed
// before them; a pass still running then would use dead members.
Service::~Service() { stop_background(); }

wallet::WalletRef Service::wallet_ref(const WalletRecord& record) const {
  return {.dir = std::filesystem::path(std::string(common::trim_space(record.wallet_dir))), .options = wallet_options_};
}

void Service::start_background() {
  const auto loop = [this](common::Duration interval, const BackgroundPass& pass) {
    // `pass` refers to a member of `passes_`, so the captured reference stays valid after this
    // call returns.
    return std::make_unique<PeriodicTask>(store_->clock(), interval, [&pass](std::stop_token stop) {
      if (pass) pass(std::move(stop));
    });
  };
  delivery_loop_ = loop(cfg_.webhook_interval, passes_.webhook_delivery);
  runtime_loop_ = loop(cfg_.background_sync_interval, passes_.runtime);
}

void Service::stop_background() {
  // Both pointers are null if start_background never ran, and stay set after a stop, so the
  // destructor may stop the same loops again.
  if (delivery_loop_) delivery_loop_->stop();
  if (runtime_loop_) runtime_loop_->stop();
}

RuntimeState Service::snapshot_runtime() const {
  common::MutexLock lock(mu_);
  return runtime_state_;
}

void Service::record_runtime(RuntimeState state) {
  common::MutexLock lock(mu_);
  runtime_state_ = std::move(state);
}

void Service::set_workspace_key(std::string_view session_token, std::string_view key) {
  const std::string_view token = common::trim_space(session_token);
  if (token.empty()) return;
  // Hashing before the lock keeps `mu_` held for the map change alone. The token is trimmed first,
  // here and in workspace_key, so " s1 " and "s1" reach the same entry.
  std::string token_hash = hash_secret(token);
  const std::string_view trimmed = common::trim_space(key);
  common::MutexLock lock(mu_);
  if (trimmed.empty()) {
    workspace_keys_.erase(token_hash);
  } else {
    workspace_keys_.insert_or_assign(std::move(token_hash), common::SecretString(trimmed));
  }
}

common::SecretString Service::workspace_key(std::string_view session_token) const {
  const std::string_view token = common::trim_space(session_token);
  if (token.empty()) return {};
  const std::string token_hash = hash_secret(token);
  common::MutexLock lock(mu_);
  const auto entry = workspace_keys_.find(token_hash);
  return entry == workspace_keys_.end() ? common::SecretString() : entry->second;
}

}  // namespace tarvel::merchant
