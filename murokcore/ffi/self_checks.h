#pragma once
// The library's self test: small known-answer checks of the building blocks every proof and note
// rests on (the NTT, BLAKE3, ML-KEM-768, the Q28 polynomial form), run on demand by the host.
// Each check is a pure function of built-in constants; running them keeps no state and is safe on
// any thread. A check takes well under a millisecond.

#include <span>
#include <string_view>

#include "murokcore/error/status.h"
#include "murokcore/include/murokcore.h"

namespace murok::ffi {

struct SelfCheck {
  std::string_view name;  // named in the failure text
  bool (*passes)();
};

// The library's checks, in the order they run.
std::span<const SelfCheck> library_self_checks();

// Runs `checks` in order up to the first failure and reports through `out` (nullable) by the
// interface's result rule: all pass, MUROK_OK (-1 for a null `out`) and the StatusMessage 1
// "parameter self-check passed"; otherwise MUROK_MP_ERR_BACKEND_UNAVAILABLE and status 50
// "parameter self-check failed: <name>".
MurokErrorCode report_self_checks(std::span<const SelfCheck> checks, MurokByteBuffer* out);

}  // namespace murok::ffi
