#pragma once
// The merchant payment service: the one object that every request task and background loop of the
// service shares. It owns the store, the node's RPC client and the outgoing HTTP client for its
// whole life; new_service (service_builder.h) builds it from the command's settings. The account,
// policy and gate operations are free functions of their own modules taking the service
// (sessions.h, policies.h, gates.h...), so this frame stays small.
//
// Threading: the configuration and the trusted proxies are read only after construction; the store
// serialises its own access; `mu_` guards the runtime state and the workspace keys and is held
// only for short reads and writes of them, never across store, RPC or HTTP calls; the features'
// states (feature_state) each have a mutex of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/http_client.h"
#include "common/mutex.h"
#include "common/secret_input.h"
#include "common/timestamp.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/merchant/service/background.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/service/config.h"
#include "tarvel/merchant/service/table_counts.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/merchant/store/wallet_locks.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::merchant {

class Service {
 public:
  // REQUIRES: store not null. `config` is kept as given (apply_defaults is the caller's step);
  // `proxies` are those whose X-Forwarded-For names a request's client; `rpc_token` goes to the RPC
  // client only.
  Service(Config config, std::unique_ptr<Store> store,
          TrustedProxies proxies = TrustedProxies::parse(kDefaultTrustedProxies), std::string_view rpc_token = {});
  // Stops the background loops first.
  ~Service();

  const Config& config() const { return cfg_; }
  Store& store() const { return *store_; }
  // The wallet workflow leases of this process on the store: every build or broadcast from a
  // merchant wallet runs inside one.
  WalletLocks& wallet_locks() const { return *wallet_locks_; }
  const TrustedProxies& trusted_proxies() const { return proxies_; }
  // The current time, on the store's clock.
  common::Time now() const { return store_->clock().now(); }

  // The node, with the configured URL, token and time budget of one call.
  const rpcclient::Client& rpc() const { return rpc_; }
  // Outgoing webhook requests, each bounded by webhook_http_timeout.
  const common::http::Client& http_client() const { return http_client_; }
  // The networks that webhook deliveries may reach besides global unicast addresses.
  const TrustedProxies& webhook_allowed_networks() const { return webhook_allowed_networks_; }

  // How server-side wallet directories are opened: by their key files, journal times on the
  // store's clock.
  const wallet::WalletOptions& wallet_options() const { return wallet_options_; }
  // The wallet `record` names, opened with those options.
  wallet::WalletRef wallet_ref(const WalletRecord& record) const;

  // How the service builds transfers from server-side wallets and releases a build's inputs: the
  // wallet's own builds unless replaced (tests count builds without proving them).
  const wallet::WalletBuilds& wallet_builds() const { return wallet_builds_; }
  // REQUIRES: called while the service is built, before any request or pass runs.
  void set_wallet_builds(wallet::WalletBuilds builds) { wallet_builds_ = std::move(builds); }

  // The points a send from a server-side wallet passes, in its order: its row and attempt recorded;
  // built; its txid and "sending" recorded; its inputs reserved and its journal entry written;
  // broadcast; its outcome stored (inside the transaction that also writes its events). A split
  // child passes all but the first and the last; the final of a prepared transfer, recorded on its
  // row, passes the third to the fifth.
  // A refresh that ends a transfer passes one more point: its move to "failed" written, before
  // what its transaction held is let go.
  enum class SendPoint { recorded, built, sending_recorded, journaled, broadcast, outcome_stored, failure_recorded };
  using SendProbe = std::function<void(SendPoint)>;
  // Called at each point, on the sending thread: a test ends the process there to show what a
  // restart makes of what was written so far. None until set. REQUIRES: called while the service
  // is built, before any request or pass runs.
  void set_send_probe(SendProbe probe) { send_probe_ = std::move(probe); }
  void passing(SendPoint point) const {
    if (send_probe_) send_probe_(point);
  }

  // The passes of the two background loops: one webhook outbox pass, one runtime pass.
  struct BackgroundPasses {
    BackgroundPass webhook_delivery{};
    BackgroundPass runtime{};
  };
  // REQUIRES: called while the service is built, before start_background.
  void set_background_passes(BackgroundPasses passes) { passes_ = std::move(passes); }
  // Starts the delivery loop (every webhook_interval) and the runtime loop (every
  // background_sync_interval) on the store's clock and returns at once; a loop without a pass only
  // ticks. REQUIRES: the defaults applied; called once.
  void start_background();
  // Ends both loops, letting a running pass finish, and joins them. Idempotent. REQUIRES: not
  // called from a pass.
  void stop_background();

  // The process's environment, which some public answers read on every request; the process's
  // own until set. REQUIRES: set while the service is built, before any request is served.
  void set_env(common::EnvLookup env) { env_ = std::move(env); }
  const common::EnvLookup& env() const { return env_; }

  // Writes the wallet-lite gauges on every scrape of "/metrics", between the refresh of the store's
  // gauges and the handler's own counts; the token is the request's. None until set.
  using MetricsRecorder = std::function<void(std::stop_token)>;
  // REQUIRES: called while the service is built, before any request is served.
  void set_metrics_recorder(MetricsRecorder recorder) { metrics_recorder_ = std::move(recorder); }
  const MetricsRecorder& metrics_recorder() const { return metrics_recorder_; }

  // The workspace API key a dashboard session has loaded, by the session's token: in memory only,
  // one key per session, lost when the process ends. A blank token is never stored; a blank key
  // removes the session's entry; keys are kept trimmed.
  void set_workspace_key(std::string_view session_token, std::string_view key);
  // The session's key, or empty for a blank or unknown token.
  common::SecretString workspace_key(std::string_view session_token) const;

  // The base tables' row counts for the health answer, at most a second old (table_counts.h).
  common::Result<TableCounts::Counts> table_counts() const { return table_counts_.at(*store_, now()); }

  // The state a feature keeps for the service's life (the chain view's live miner heartbeats, the
  // downloads' file digests and companion ZIP, the wallet authorization book, the wallets' last
  // reported statuses, what the runtime pass has logged), found by its type and made by its default
  // constructor on first use, so that the feature owns its type and this frame knows none of them. The reference stays valid until the service ends. REQUIRES: T is safe to
  // use from any number of request tasks at once (each such type has a mutex of its own).
  template <typename T>
  T& feature_state() const {
    common::MutexLock lock(features_mu_);
    std::shared_ptr<void>& state = features_[std::type_index(typeid(T))];
    if (!state) state = std::make_shared<T>();
    return *static_cast<T*>(state.get());
  }

  // A copy of the runtime state, taken under `mu_`.
  RuntimeState snapshot_runtime() const;
  // Replaces the runtime state after a background pass.
  void record_runtime(RuntimeState state);

 private:
  const Config cfg_;
  const std::unique_ptr<Store> store_;
  const std::unique_ptr<WalletLocks> wallet_locks_;  // after store_: destroyed before it
  const TrustedProxies proxies_;
  const rpcclient::Client rpc_;
  const common::http::Client http_client_;
  const TrustedProxies webhook_allowed_networks_;
  const wallet::WalletOptions wallet_options_;
  wallet::WalletBuilds wallet_builds_ = wallet::WalletBuilds::rpc();  // set while the service is built
  BackgroundPasses passes_;  // set while the service is built, then read only
  std::unique_ptr<PeriodicTask> delivery_loop_;
  std::unique_ptr<PeriodicTask> runtime_loop_;
  MetricsRecorder metrics_recorder_;  // set while the service is built, then read only
  SendProbe send_probe_;              // set while the service is built, then read only
  common::EnvLookup env_;             // set while the service is built, then read only
  mutable TableCounts table_counts_;
  mutable common::Mutex features_mu_;  // held for a lookup
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> features_ GUARDED_BY(features_mu_);  // only grows
  mutable common::Mutex mu_;
  RuntimeState runtime_state_ GUARDED_BY(mu_);
  // Session token hash (hash_secret) → workspace key, so the table holds no working session token.
  std::map<std::string, common::SecretString, std::less<>> workspace_keys_ GUARDED_BY(mu_);
};

}  // namespace tarvel::merchant
