/*
 * Maps a configured back-end hint, or a numeric mode, to acceptance or an error code. The hint is
 * trimmed and lower-cased first, then compared whole against two fixed lists, so "Mainnet" passes
 * and "pq prod" does not.
 */
#include "murokcore/ffi/runtime_policy.h"

#include <algorithm>
#include <array>
#include <string>
#include <span>
#include <string_view>

#include "common/strings.h"

namespace murok::ffi {
namespace {

constexpr std::array<std::string_view, 4> kProductionHints = {"prod", "pqprod", "mainnet", "production"};
// Leaving a name off this list would not admit it; only its code would change, from
// SECURITY_POLICY to DOMAIN.
constexpr std::array<std::string_view, 10> kRefusedHints = {
    "mock",      "test",         "stark",           "dev-mock",           "dev-stark",
    "stark-strict", "native-explicit", "dev-stark-strict", "dev-native-explicit", "strict-native-explicit",
};

// Only ASCII capitals change: the hints are ASCII, and no other character may turn into one.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool listed(std::string_view hint, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), hint) != list.end();
}

}  // namespace

MurokErrorCode apply_runtime_mode_from_config(const codec::InitConfig& config) {
  const std::string hint = ascii_lower(common::trim_space(config.backend_hint));
  // Tested after trimming, so a hint of blanks counts as missing.
  if (hint.empty()) return config.require_backend_hint ? MUROK_MP_ERR_SECURITY_POLICY : MUROK_OK;
  if (listed(hint, kProductionHints)) return MUROK_OK;
  if (listed(hint, kRefusedHints)) return MUROK_MP_ERR_SECURITY_POLICY;
  // Unknown text is never accepted, so a misspelt production name fails instead of falling back to
  // the default.
  return MUROK_MP_ERR_DOMAIN;
}

MurokErrorCode check_runtime_mode(std::int32_t mode) {
  return mode == MUROK_RUNTIME_MODE_PQPROD ? MUROK_OK : MUROK_MP_ERR_SECURITY_POLICY;
}

}  // namespace murok::ffi
