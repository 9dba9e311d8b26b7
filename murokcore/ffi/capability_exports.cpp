// The exports by which the library describes itself: capability flags, the three manifests, the
// build text and the self test. None of them keeps state.
#include <string>

#include "murokcore/ffi/conventions.h"
#include "murokcore/ffi/manifests.h"
#include "murokcore/ffi/self_checks.h"
#include "murokcore/include/murokcore.h"

namespace {

// Each flag below returns one of these two constants without looking at any state, so it can be
// asked before murok_init and answers the same for the whole life of the process. The test table
// holds the same values, so a flag changed here needs its row changed there.
constexpr std::int32_t kPresent = 1;
constexpr std::int32_t kAbsent = 0;

// The literals are joined at compile time, so the space that ends a piece is what separates the
// words across the join. The array has static storage: the pointer handed out stays valid while
// the library is loaded, and the caller must not free it.
constexpr char kBuildInfo[] =
    "Murok native v0.8.11-product-target-v20-logup-hidden-100-stable-gate; V20 hidden MLWE LogUp/nextgen scaffold "
    "integrated over V19 RC1 product path; V20 research surfaces fail-closed and are not consensus activated; no "
    "external audit claim";

// The manifest is a temporary in the calling expression and lives until this call returns, so the
// copy is complete before the string goes away. For a manifest of 500 bytes and a cap of 499, *len
// becomes 500, buf stays as it was and the answer is -5.
std::int32_t hand_over(const std::string& manifest, std::uint8_t* buf, std::uint64_t cap, std::uint64_t* len) {
  return murok::ffi::copy_to_caller_buffer(common::as_bytes(manifest), buf, cap, len);
}

}  // namespace

extern "C" {

// ---- capability flags ----

MUROK_EXPORT std::int32_t murok_native_product_clean_mlwe_only_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_v5_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_v5_production_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_explicit_v12_available(void) { return kPresent; }
// This answers 1 while the compiled, audited and production flags of the same family answer 0. No
// flag is computed from another, so a caller has to ask the exact one it depends on.
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_implemented(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_compiled(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_production_available(void) {
  return kAbsent;
}
MUROK_EXPORT std::int32_t murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited_production_available(void) {
  return kAbsent;
}
MUROK_EXPORT std::int32_t murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_production_available(void) {
  return kPresent;
}
MUROK_EXPORT std::int32_t murok_native_transfer_explicit_cbit_v12_ring_bound_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_transfer_hidden_vector_compact_v13_implemented(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_transfer_hidden_vector_compact_v13_compiled(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_native_transfer_hidden_vector_compact_v13_audited(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_native_transfer_hidden_vector_compact_v13_production_available(void) {
  return kAbsent;
}
MUROK_EXPORT std::int32_t murok_native_transfer_hidden_vector_compact_v13_audited_production_available(void) {
  return kAbsent;
}
MUROK_EXPORT std::int32_t murok_native_v6_engineering_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_v6_mainnet_consensus_ready(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_native_v6_audited_available(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_native_zk_production_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_original_pqprod_backend_available(void) { return kPresent; }
// The surface answers 1 but both V20 production flags answer 0, in step with the build text, which
// says the V20 surfaces are not consensus activated.
MUROK_EXPORT std::int32_t murok_v20_hidden_mlwe_logup_surface_available(void) { return kPresent; }
MUROK_EXPORT std::int32_t murok_v20_hidden_mlwe_logup_surface_production_available(void) { return kAbsent; }
MUROK_EXPORT std::int32_t murok_v20_nextgen_production_available(void) { return kAbsent; }

// ---- manifests: written afresh on every call, so the measured values are current ----

MUROK_EXPORT std::int32_t murok_native_capabilities_manifest_v16(std::uint8_t* buf, std::uint64_t cap,
                                                                 std::uint64_t* len) {
  // This manifest takes no measured values, unlike the two later versions.
  return hand_over(murok::ffi::capabilities_manifest_v16(), buf, cap, len);
}

MUROK_EXPORT std::int32_t murok_native_capabilities_manifest_v19(std::uint8_t* buf, std::uint64_t cap,
                                                                 std::uint64_t* len) {
  // A size probe and the read that follows each measure again. If a value prints longer the second
  // time, the read answers -5 with the new size, and the caller has to retry with a larger buffer.
  return hand_over(murok::ffi::capabilities_manifest_v19(murok::ffi::measure_manifest_values()), buf, cap, len);
}

MUROK_EXPORT std::int32_t murok_product_target_v19_rc1_manifest(std::uint8_t* buf, std::uint64_t cap,
                                                                std::uint64_t* len) {
  return murok_native_capabilities_manifest_v19(buf, cap, len);
}

MUROK_EXPORT std::int32_t murok_native_capabilities_manifest_v20(std::uint8_t* buf, std::uint64_t cap,
                                                                 std::uint64_t* len) {
  // One set of measured values serves the whole text, so the V19 object embedded in it cannot
  // disagree with the V20 part around it.
  return hand_over(murok::ffi::capabilities_manifest_v20(murok::ffi::measure_manifest_values()), buf, cap, len);
}

MUROK_EXPORT std::int32_t murok_product_target_v20_rc1_manifest(std::uint8_t* buf, std::uint64_t cap,
                                                                std::uint64_t* len) {
  return murok_native_capabilities_manifest_v20(buf, cap, len);
}

// ---- build text and self test ----

MUROK_EXPORT const char* murok_native_build_info(void) { return kBuildInfo; }

// The checks run before out is looked at. A failed check fills out as well, so the caller has a
// buffer to release after either outcome.
MUROK_EXPORT std::int32_t murok_self_test(MurokByteBuffer* out) {
  return murok::ffi::report_self_checks(murok::ffi::library_self_checks(), out);
}

}  // extern "C"
