/*
 * Keeps the bound CRS record behind a mutex and derives from it a fixed-size payload of a label
 * and three digests. Callers get copies, so a later bind does not alter a record or payload
 * already taken.
 */
#include "murokcore/ffi/crs_binding.h"

#include <algorithm>
#include <string_view>

#include "primitives/blake3.h"

namespace murok::ffi {
namespace {

constexpr std::string_view kPayloadLabel = "murok.pqprod.binding.v1";
constexpr std::string_view kBackendLabel = "murok.original-pqprod.native-lattice.zk-backend.v1";
constexpr std::string_view kPolicyLabel = "murok.original-pqprod.policy.first-party-only.v1";
// 23 + 96 = 119: a label of another length stops the build instead of overrunning the array.
static_assert(kPayloadLabel.size() + 3 * 32 == kPqprodBindingPayloadSize);

}  // namespace

PqprodBindingPayload pqprod_binding_payload(const CrsBinding& binding) {
  PqprodBindingPayload payload{};
  // Each copy returns where the next one starts, so the order of these statements is the layout.
  auto at = std::copy(kPayloadLabel.begin(), kPayloadLabel.end(), payload.begin());
  at = std::copy(binding.config_digest.begin(), binding.config_digest.end(), at);
  const auto backend = primitives::Blake3().update(common::as_bytes(kBackendLabel)).finalize();
  at = std::copy(backend.begin(), backend.end(), at);
  const auto policy = primitives::Blake3().update(common::as_bytes(kPolicyLabel)).finalize();
  std::copy(policy.begin(), policy.end(), at);
  return payload;
}

bool holds_binding_payload(common::ByteSpan bytes, const PqprodBindingPayload& payload) {
  return !std::ranges::search(bytes, payload).empty();
}

void CrsBindingSlot::bind(const CrsBinding& binding) {
  std::lock_guard lock(mutex_);
  binding_ = binding;
}

std::optional<CrsBinding> CrsBindingSlot::bound() const {
  std::lock_guard lock(mutex_);
  return binding_;
}

std::optional<PqprodBindingPayload> CrsBindingSlot::pqprod_binding_payload() const {
  // Works on a copy, so the hashing runs after the lock is released.
  const auto binding = bound();
  if (!binding) return std::nullopt;
  // The qualifier is needed because the member of the same name hides the free function.
  return ffi::pqprod_binding_payload(*binding);
}

CrsBindingSlot& global_crs_binding() {
  static CrsBindingSlot slot;
  return slot;
}

}  // namespace murok::ffi
