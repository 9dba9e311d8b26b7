#pragma once
// What the self-test commands ask of the proof library, behind one seam: the program uses the linked library
// through the binding; a test derives from MurokLibrary and overrides the calls it wants to fail or to answer
// differently.
//
// Every call goes to the library afresh except require_murok_mlkem, whose one run per process is remembered by the
// binding. Thread-safe as the binding is.

#include <cstdint>

#include "common/error.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/murokprod/health.h"

namespace tarvel::cli {

class MurokLibrary {
 public:
  virtual ~MurokLibrary() = default;

  [[nodiscard]] virtual common::Status global_init() const { return murokffi::global_init(); }
  [[nodiscard]] virtual common::Status set_runtime_mode(std::uint32_t mode) const {
    return murokffi::set_runtime_mode(mode);
  }
  // The library's report and the status mapped to an error.
  [[nodiscard]] virtual murokffi::Response self_test() const { return murokffi::self_test(); }
  virtual std::string build_info() const { return murokffi::native_build_info(); }
  virtual std::uint32_t runtime_mode() const { return murokffi::runtime_mode(); }
  virtual std::uint32_t product_target_v19_rc1_status() const { return murokffi::product_target_v19_rc1_status(); }
  virtual std::uint32_t product_target_v20_rc1_status() const { return murokffi::product_target_v20_rc1_status(); }
  virtual std::uint32_t v20_hidden_mlwe_logup_surface_available() const {
    return murokffi::v20_hidden_mlwe_logup_surface_available();
  }
  virtual std::uint32_t v20_hidden_mlwe_logup_surface_production_available() const {
    return murokffi::v20_hidden_mlwe_logup_surface_production_available();
  }
  virtual std::uint32_t v20_nextgen_production_available() const {
    return murokffi::v20_nextgen_production_available();
  }
  // The once-per-process ML-KEM-768 cycle.
  [[nodiscard]] virtual common::Status require_murok_mlkem() const { return murokprod::require_murok_mlkem(); }
  // Global initialisation, runtime mode 100 and the v20 readiness, on every call.
  [[nodiscard]] virtual common::Result<murokprod::BackendHealth> native_self_test() const {
    return murokprod::murok_native_self_test();
  }
};

// The library the program is linked with.
const MurokLibrary& linked_murok_library();

}  // namespace tarvel::cli
