#pragma once
// The merchant payment service: the one object that every request task and background loop of the
// service shares. It owns the store for its whole life. The account, policy and gate operations
// are free functions of their own modules taking the service (sessions.h, policies.h, gates.h...),
// so this frame stays small.
//
// Threading: the configuration and the trusted proxies are read only after construction; the store
// serialises its own access; `mu_` guards the runtime state (and the service's other in-memory
// maps) and is held only for short reads and writes of them, never across store, RPC or HTTP calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/timestamp.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/service/config.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// The result of the last background pass.
struct RuntimeState {
  common::Time last_pass_at{};  // the zero time until the first pass has finished
  std::string last_error{};     // the pass's first error, empty when it had none
  std::int64_t wallets_synced = 0;
  std::int64_t intents_refreshed = 0;
  std::int64_t transfers_refreshed = 0;
  std::int64_t events_emitted = 0;
};

class Service {
 public:
  // REQUIRES: store not null. `config` is kept as given (apply_defaults is the caller's step);
  // `proxies` are those whose X-Forwarded-For names a request's client.
  Service(Config config, std::unique_ptr<Store> store,
          TrustedProxies proxies = TrustedProxies::parse(kDefaultTrustedProxies));

  const Config& config() const { return cfg_; }
  Store& store() const { return *store_; }
  const TrustedProxies& trusted_proxies() const { return proxies_; }
  // The current time, on the store's clock.
  common::Time now() const { return store_->clock().now(); }

  // Writes the wallet-lite gauges on every scrape of "/metrics", between the refresh of the store's
  // gauges and the handler's own counts; the token is the request's. None until set.
  using MetricsRecorder = std::function<void(std::stop_token)>;
  // REQUIRES: called while the service is built, before any request is served.
  void set_metrics_recorder(MetricsRecorder recorder) { metrics_recorder_ = std::move(recorder); }
  const MetricsRecorder& metrics_recorder() const { return metrics_recorder_; }

  // A copy of the runtime state, taken under `mu_`.
  RuntimeState snapshot_runtime() const;
  // Replaces the runtime state after a background pass.
  void record_runtime(RuntimeState state);

 private:
  const Config cfg_;
  const std::unique_ptr<Store> store_;
  const TrustedProxies proxies_;
  MetricsRecorder metrics_recorder_;  // set while the service is built, then read only
  mutable std::mutex mu_;
  RuntimeState runtime_state_;  // guarded by mu_
};

}  // namespace tarvel::merchant
