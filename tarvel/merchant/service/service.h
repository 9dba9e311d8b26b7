#pragma once
// The merchant payment service: the one object that every request task and background loop of the
// service shares. It owns the store for its whole life; account, policy and gate operations are
// its methods (added beside the modules that need them).
//
// Threading: the configuration is read only after construction; the store serialises its own
// access; `mu_` guards the runtime state (and the service's other in-memory maps) and is held only
// for short reads and writes of them, never across store, RPC or HTTP calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/timestamp.h"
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
  // REQUIRES: store not null. `config` is kept as given (apply_defaults is the caller's step).
  Service(Config config, std::unique_ptr<Store> store);

  const Config& config() const { return cfg_; }
  Store& store() const { return *store_; }

  // A copy of the runtime state, taken under `mu_`.
  RuntimeState snapshot_runtime() const;
  // Replaces the runtime state after a background pass.
  void record_runtime(RuntimeState state);

 private:
  const Config cfg_;
  const std::unique_ptr<Store> store_;
  mutable std::mutex mu_;
  RuntimeState runtime_state_;  // guarded by mu_
};

}  // namespace tarvel::merchant
