#pragma once
// The CRS a process has bound with murok_load_crs, and the 119-byte production binding payload
// derived from it, which the transfer pipelines fold into every artifact they write and check.
//
// Threading: a CrsBindingSlot may be used from any number of threads; its lock is held only while
// the record is copied in or out, and no other lock is taken under it, so a reader always sees a
// whole record (the old one or the new one).

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "murokcore/proto_wire/wire.h"

namespace murok::ffi {

struct CrsBinding {
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  proto_wire::Value32 config_digest{};  // BLAKE3-256 of the whole CrsConfig message
  proto_wire::Value32 crs_id{};
  friend bool operator==(const CrsBinding&, const CrsBinding&) = default;
};

inline constexpr std::size_t kPqprodBindingPayloadSize = 119;
using PqprodBindingPayload = std::array<std::uint8_t, kPqprodBindingPayloadSize>;

// "murok.pqprod.binding.v1" (23 bytes), the config digest, then BLAKE3-256 of the back-end label
// "murok.original-pqprod.native-lattice.zk-backend.v1" and of the policy label
// "murok.original-pqprod.policy.first-party-only.v1".
PqprodBindingPayload pqprod_binding_payload(const CrsBinding& binding);

// True when `bytes` holds `payload` as one contiguous run, anywhere.
bool holds_binding_payload(common::ByteSpan bytes, const PqprodBindingPayload& payload);

// One optional binding, empty until the first bind; each bind replaces it whole, nothing clears it.
class CrsBindingSlot {
 public:
  void bind(const CrsBinding& binding);
  std::optional<CrsBinding> bound() const;
  // The payload of the bound record, or nullopt before the first bind.
  std::optional<PqprodBindingPayload> pqprod_binding_payload() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CrsBinding> binding_;  // guarded by mutex_
};

// The process-wide binding that murok_load_crs replaces and the pipelines read.
CrsBindingSlot& global_crs_binding();

}  // namespace murok::ffi
