#pragma once
// Production health checks of the shared library: an ML-KEM-768 cycle proved once per process, and
// the native self test that node start-up and the self-test commands run.

#include <string>

#include "common/error.h"
#include "common/json_writer.h"

namespace tarvel::murokprod {

// The outcome of the native self test, fields in the order they are reported.
struct BackendHealth {
  bool link_ok = false;
  bool abi_ok = false;
  bool murok_ok = false;
  bool murok_membership_proof_ok = false;
  bool bp_ok = false;
  bool bal_ok = false;
  std::string version;  // the library's build text

  bool operator==(const BackendHealth&) const = default;
};

// The record under its reported names: LinkOK, ABIOK, MurokOK, MurokMembershipProofOK, BPOK, BalOK,
// Version.
void write_json(common::JsonWriter& writer, const BackendHealth& health);

// Once per process: a key pair, an encapsulation to it and its decapsulation, whose two shared
// secrets must agree. Every call returns the remembered result. Errors: "murok ML-KEM keygen
// unavailable: <cause>", "murok ML-KEM encapsulate failed: <cause>", "murok ML-KEM decapsulate
// failed: <cause>", "murok ML-KEM shared secret mismatch", each marked common::kOwnFailure (the
// library failed, not whatever the caller was checking). Thread-safe.
[[nodiscard]] common::Status require_murok_mlkem();

// On every call: global initialisation, runtime mode 100, then the v20 readiness word. Does not
// initialise with a configuration or bind a CRS. Errors: the binding's ("murok global_init failed:
// rc=..", "murok set_runtime_mode failed: rc=.."), "murok v20 product-target runtime unavailable or
// not fail-closed". On success link, ABI and library are reported fine; the membership-proof,
// range-proof and balance checks are not run here and are reported false.
[[nodiscard]] common::Result<BackendHealth> murok_native_self_test();

}  // namespace tarvel::murokprod
