// The start-up exports: global initialisation, the InitConfig check, the runtime mode, the proof
// threads, CRS loading and the product-target words. Only murok_load_crs (the process-wide binding)
// and murok_set_proof_threads (the process-wide thread count) change state.
#include <string>

#include "murokcore/codec/config_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/ffi/crs_binding.h"
#include "murokcore/ffi/runtime_policy.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/native/amount_threads.h"
#include "primitives/blake3.h"

namespace {

using murok::MurokErrorCode;
using murok::ffi::fail_response;

constexpr std::int32_t kProductTargetV19Rc1 = 0xCB0000;  // bits 16, 17, 19, 22, 23
// 0xF7 is 247, all of the low eight bits except bit 3.
constexpr std::int32_t kProductTargetV20Rc1 = 0xF7;      // bits 0, 1, 2, 4, 5, 6, 7

// With a null out this answers -1, even though the work before it succeeded.
MurokErrorCode succeed(std::string_view text, MurokByteBuffer* out) {
  return murok::ffi::write_response(murok::codec::encode_status_message_pb(MUROK_STATUS_OK, text), out);
}

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_global_init(void) { return MUROK_OK; }

// The range is checked first, then the message is decoded, then its runtime mode is checked. The
// first step that fails ends the call with its own code, and its text goes to out when there is
// one.
MUROK_EXPORT std::int32_t murok_init(const std::uint8_t* config, std::uint64_t config_len, MurokByteBuffer* out) {
  auto input = murok::ffi::input_range(config, config_len);
  if (!input) return fail_response(input.error(), "config pointer is null", out);
  auto decoded = murok::codec::decode_init_config(*input);
  if (!decoded) return fail_response(decoded.error(), "invalid InitConfig", out);
  if (MurokErrorCode rc = murok::ffi::apply_runtime_mode_from_config(*decoded); rc != MUROK_OK) {
    return fail_response(rc, "invalid runtime backend_hint in InitConfig", out);
  }
  return succeed("Murok ABI shell initialized; InitConfig parsed; runtime_mode=pqprod", out);
}

// Only the verdict on mode is returned; murok_get_runtime_mode answers its constant whatever was
// passed here.
MUROK_EXPORT std::int32_t murok_set_runtime_mode(std::int32_t mode) { return murok::ffi::check_runtime_mode(mode); }

MUROK_EXPORT std::int32_t murok_get_runtime_mode(void) { return MUROK_RUNTIME_MODE_PQPROD; }

MUROK_EXPORT std::int32_t murok_set_proof_threads(std::int32_t threads) {
  return murok::proofs::native::set_proof_threads(threads);
}

MUROK_EXPORT std::int32_t murok_get_proof_threads(void) {
  return std::int32_t(murok::proofs::native::proof_threads());
}

// Nothing is bound until all the checks have passed, so a refused config leaves the earlier
// binding in force.
MUROK_EXPORT std::int32_t murok_load_crs(const std::uint8_t* config, std::uint64_t config_len, MurokByteBuffer* out) {
  auto input = murok::ffi::input_range(config, config_len);
  if (!input) return fail_response(input.error(), "CRS pointer is null", out);
  auto decoded = murok::codec::decode_crs_config(*input);
  if (!decoded) return fail_response(decoded.error(), "invalid CrsConfig", out);
  // The decoder can succeed without an id, so this test is what makes the dereference of crs_id
  // below valid.
  if (!decoded->crs_id) return fail_response(MUROK_MP_ERR_DOMAIN, "pqprod requires a 32-byte CRS id", out);
  murok::ffi::CrsBinding binding;
  binding.network_id = decoded->network_id;
  binding.parameter_set = decoded->parameter_set;
  // The digest is taken over the bytes as received, not over the decoded fields. Two encodings of
  // the same values therefore give different digests, and so different binding payloads.
  binding.config_digest = primitives::Blake3().update(*input).finalize();
  binding.crs_id = *decoded->crs_id;
  // The record is filled in completely before this call, so other threads see either the old
  // binding or the finished new one. It also comes before the answer is written: with a null out
  // the result is -1 but the new binding is already in place.
  murok::ffi::global_crs_binding().bind(binding);
  return succeed("CRS accepted and bound to verifier context", out);
}

// The result is a fixed word of bits, not an error code, so it must not be compared with MUROK_OK.
// It does not depend on whether a CRS has been loaded.
MUROK_EXPORT std::int32_t murok_product_target_v19_rc1_status(void) { return kProductTargetV19Rc1; }

MUROK_EXPORT std::int32_t murok_product_target_v20_rc1_status(void) { return kProductTargetV20Rc1; }

}  // extern "C"
