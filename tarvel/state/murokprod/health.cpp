/*
 * Proves ML-KEM by running a full key exchange whose outcome is remembered, and probes the
 * library's runtime state afresh on each self-test call. The two are independent: the self test
 * does not run the exchange, so a good health record says nothing about ML-KEM.
 */
#include "tarvel/state/murokprod/health.h"

#include <algorithm>

#include "murokcore/include/murokcore.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/murokffi/once_status.h"
#include "tarvel/state/stealth/mlkem.h"

namespace tarvel::murokprod {
namespace {

common::Status mlkem_cycle() {
  const stealth::MLKEMKEM kem;
  auto pair = kem.key_gen();
  if (!pair) return common::wrapf(pair.error(), "murok ML-KEM keygen unavailable");
  auto sent = kem.encapsulate(pair->public_key);
  if (!sent) return common::wrapf(sent.error(), "murok ML-KEM encapsulate failed");
  auto received = kem.decapsulate(pair->private_key.span(), sent->ciphertext);
  if (!received) return common::wrapf(received.error(), "murok ML-KEM decapsulate failed");
  // Success from decapsulation proves little, because ML-KEM answers a bad ciphertext with an
  // unrelated secret, not an error. Only the comparison shows that both ends agree.
  if (!std::ranges::equal(received->span(), sent->shared_secret.span())) {
    return common::fail("murok ML-KEM shared secret mismatch");
  }
  return {};
}

}  // namespace

common::Status require_murok_mlkem() {
  static murokffi::OnceStatus once;
  if (auto proved = once.get(mlkem_cycle); !proved) {
    // Marked outside the once, so the remembered error stays unmarked and each caller gets its own
    // marked copy.
    return common::fail(common::own_failure(proved.error()));
  }
  return {};
}

void write_json(common::JsonWriter& writer, const BackendHealth& health) {
  writer.begin_object()
      .field("LinkOK", health.link_ok)
      .field("ABIOK", health.abi_ok)
      .field("MurokOK", health.murok_ok)
      .field("MurokMembershipProofOK", health.murok_membership_proof_ok)
      .field("BPOK", health.bp_ok)
      .field("BalOK", health.bal_ok)
      .field("Version", health.version)
      .end_object();
}

common::Result<BackendHealth> murok_native_self_test() {
  if (auto ready = murokffi::global_init(); !ready) return common::fail(ready.error());
  if (auto mode = murokffi::set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD); !mode) return common::fail(mode.error());
  if (!murokffi::product_target_v20_rc1_ready()) {
    return common::fail("murok v20 product-target runtime unavailable or not fail-closed");
  }
  // Reached only after initialisation, mode and readiness have passed in that order, so the first
  // three flags can be constants.
  return BackendHealth{.link_ok = true, .abi_ok = true, .murok_ok = true, .version = murokffi::native_build_info()};
}

}  // namespace tarvel::murokprod
