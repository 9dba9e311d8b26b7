/*
 * Reads activation and sunset overrides through an EnvLookup and either refuses them or applies
 * them to a ChainParams. The chain id or the mode variable selects the path. In guard mode each
 * checked variable must be unset, blank or hold its accepted form, and the two Murok heights are
 * then forced to 0; a refusal leaves params untouched. Otherwise parsed values are written in
 * sequence, later ones winning.
 */
#include "tarvel/protocol/params/env_guard.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include "common/strings.h"

namespace tarvel::params {

namespace {

constexpr const char* kActivationHeight = "TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT";
constexpr const char* kRequireAfterActivation = "TARVEL_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION";
constexpr const char* kMurokV3Height = "TARVEL_MUROK_V3_ACTIVATION_HEIGHT";
constexpr const char* kSunsetHeight = "TARVEL_MUROKNATIVE_V2_SUNSET_HEIGHT";
constexpr const char* kCleanMode = "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5";

// Unset and blank variables both come back as an empty string, so callers treat them alike.
std::string trimmed_env(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  return value ? std::string(common::trim_space(*value)) : std::string();
}

bool is_true_word(std::string_view value) {
  const std::string lower = common::to_lower(common::trim_space(value));
  return lower == "1" || lower == "y" || lower == "on" || lower == "yes" || lower == "true";
}

// An unset or empty variable passes; otherwise `passes` decides.
common::Status must_be_unset_or(const EnvLookup& env, const std::string& name, bool (*passes)(std::string_view)) {
  const std::string value = trimmed_env(env, name);
  if (value.empty() || passes(value)) return {};
  return common::fail("clean mainnet refuses activation/sunset override {}={} marker={}", name, value,
                      "TARVEL_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_CR5F=1");
}

// A text comparison, so "00" and "+0" are refused although both parse as zero.
bool is_exact_zero(std::string_view value) { return value == "0"; }

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate the buffer getenv() points
    // to.
    return std::string(value);
  };
}

EnvLookup empty_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

std::optional<std::int64_t> env_int64(const EnvLookup& env, const std::string& name) {
  const std::string value = trimmed_env(env, name);
  if (value.empty()) return std::nullopt;
  // Go's ParseInt accepts one leading sign, '+' included; from_chars accepts only '-'.
  std::string_view digits = value;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this check from_chars would accept the rest of "+-1" and return -1.
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // The whole text must be consumed: "4x" stops at the x, and an out-of-range number sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return parsed;
}

bool env_bool(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  return value && is_true_word(*value);
}

common::Status apply_native_opening_relations_activation_env(ChainParams& params, const EnvLookup& env) {
  const bool guard = params.chain_id == kCleanMainnetChainId || env_bool(env, kCleanMode);
  if (guard) {
    // Array order decides which variable is named when several would be refused.
    const std::array<std::pair<const char*, bool (*)(std::string_view)>, 4> checks = {{
        {kActivationHeight, is_exact_zero},
        {kRequireAfterActivation, is_true_word},
        {kMurokV3Height, is_exact_zero},
        {kSunsetHeight, is_exact_zero},
    }};
    for (const auto& [name, passes] : checks) {
      if (auto status = must_be_unset_or(env, name, passes); !status) return status;
    }
    params.deploy.murok_v3 = 0;
    params.deploy.murok_native_sunset = 0;
    return {};
  }

  if (auto height = env_int64(env, kActivationHeight); height && *height >= 0) {
    params.deploy.murok_v3 = *height;
    // A sunset of -1 never comes. Height 10 gives murok_v3 10 with sunset -1, or 10 and 10 when
    // the require variable is true.
    params.deploy.murok_native_sunset = env_bool(env, kRequireAfterActivation) ? *height : -1;
  }
  // Runs after the general variable so that the specific ones win. A negative height is ignored
  // here, while the sunset below accepts one.
  if (auto height = env_int64(env, kMurokV3Height); height && *height >= 0) params.deploy.murok_v3 = *height;
  if (auto height = env_int64(env, kSunsetHeight)) params.deploy.murok_native_sunset = *height;
  return {};
}

}  // namespace tarvel::params
