#pragma once
// The environment guard run when the parameter set is built: on the clean mainnet it refuses any
// attempt to move activation or sunset heights through the environment; on another chain id the
// same variables are overrides.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::params {

// The process environment (getenv); for `main` and the commands only.
EnvLookup process_env();
// An environment with no variable set: the parameter set exactly as built in.
EnvLookup empty_env();

// The trimmed value when it parses as a base-10 signed 64-bit integer; otherwise absent.
std::optional<std::int64_t> env_int64(const EnvLookup& env, const std::string& name);

// True only for "1", "y", "on", "yes", "true" after trimming, in any case.
bool env_bool(const EnvLookup& env, const std::string& name);

// Guard mode (chain id "tarvel-v3-pq-clean-mainnet", or TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5 true):
// returns the error "clean mainnet refuses activation/sunset override <NAME>=<trimmed value>
// marker=TARVEL_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_CR5F=1" for the first refused variable, else sets
// deploy.murok_v3 and deploy.murok_native_sunset to 0. Outside guard mode applies the overrides.
common::Status apply_native_opening_relations_activation_env(ChainParams& params, const EnvLookup& env);

}  // namespace tarvel::params
