#pragma once
// The CRS binding the transfer targets verify against, shared with the seed writer so that seeded
// verification requests name this CRS and carry its binding payload, and so pass the policy checks
// that come before the proofs.

#include "murokcore/ffi/crs_binding.h"

namespace tarvel::fuzz {

inline murok::ffi::CrsBinding transfer_crs_binding() {
  murok::ffi::CrsBinding binding;
  binding.network_id = 7;
  binding.parameter_set = 19;
  binding.config_digest.fill(0xC0);
  binding.crs_id.fill(0xC1);
  return binding;
}

}  // namespace tarvel::fuzz
