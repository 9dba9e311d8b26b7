#pragma once
// The runtime-mode policy: the library runs only its production back end ("pqprod", mode 100).
// Every development, test or research back end a configuration may name is refused. Stateless.

#include "murokcore/codec/config_messages.h"
#include "murokcore/error/status.h"

namespace murok::ffi {

// The InitConfig's back-end hint, with surrounding Unicode white space removed and ASCII letters
// lower-cased: empty is accepted (-13 when `require_backend_hint` is set); "prod", "pqprod",
// "mainnet" and "production" are accepted; the known development, test and research back ends are
// refused with -13; any other text is -4.
[[nodiscard]] MurokErrorCode apply_runtime_mode_from_config(const codec::InitConfig& config);

// -13 unless `mode` is MUROK_RUNTIME_MODE_PQPROD.
[[nodiscard]] MurokErrorCode check_runtime_mode(std::int32_t mode);

}  // namespace murok::ffi
