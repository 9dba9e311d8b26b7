#include "tarvel/merchant/service/service.h"

#include <cassert>
#include <utility>

namespace tarvel::merchant {

Service::Service(Config config, std::unique_ptr<Store> store, TrustedProxies proxies)
    : cfg_(std::move(config)), store_(std::move(store)), proxies_(std::move(proxies)) {
  assert(store_ != nullptr);
}

RuntimeState Service::snapshot_runtime() const {
  std::lock_guard lock(mu_);
  return runtime_state_;
}

void Service::record_runtime(RuntimeState state) {
  std::lock_guard lock(mu_);
  runtime_state_ = std::move(state);
}

}  // namespace tarvel::merchant
