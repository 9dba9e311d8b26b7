/*
 * Checks the policy's two entry points against fixed expectations: a table of hints with their
 * exact codes, and the one accepted mode number with some neighbours. The table covers trimming,
 * case folding, the empty hint and both kinds of refusal.
 */
#include "murokcore/ffi/runtime_policy.h"

#include <gtest/gtest.h>

namespace murok::ffi {
namespace {

// SECURITY_POLICY and DOMAIN are told apart on purpose: "dev-stark" is a listed name, while
// "devnet" is on neither list. `required` changes the outcome only for hints that are empty after
// trimming.
TEST(RuntimePolicy, BackendHints) {
  const struct {
    std::string_view hint;
    bool required;
    MurokErrorCode code;
  } cases[] = {
      {"pqprod", false, MUROK_OK},
      {" PQPROD\t", false, MUROK_OK},
      {"Mainnet", false, MUROK_OK},
      {"prod", true, MUROK_OK},
      {"production", false, MUROK_OK},
      {"\xE3\x80\x80pqprod\xC2\x85", false, MUROK_OK},  // U+3000 and U+0085 are white space too
      {"", false, MUROK_OK},
      {"   ", false, MUROK_OK},  // white space only counts as empty
      {"", true, MUROK_MP_ERR_SECURITY_POLICY},
      {"   ", true, MUROK_MP_ERR_SECURITY_POLICY},
      {"Dev-Mock", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"mock", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"test", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"stark", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"dev-stark", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"STARK-STRICT", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"native-explicit", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"dev-stark-strict", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"dev-native-explicit", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"strict-native-explicit", false, MUROK_MP_ERR_SECURITY_POLICY},
      {"devnet", false, MUROK_MP_ERR_DOMAIN},
      {"pq prod", false, MUROK_MP_ERR_DOMAIN},
      {"pqprod\xE2\x80\x8B", false, MUROK_MP_ERR_DOMAIN},  // U+200B is not white space
      {"\xC4\xB0prod", false, MUROK_MP_ERR_DOMAIN},         // only ASCII letters are lower-cased
      {"PROD\xE2\x84\xAA", false, MUROK_MP_ERR_DOMAIN},
  };
  for (const auto& c : cases) {
    codec::InitConfig config;
    config.backend_hint = c.hint;
    config.require_backend_hint = c.required;
    // Streams the hint so that a failure names its row, as the rows share this one line.
    EXPECT_EQ(apply_runtime_mode_from_config(config), c.code) << c.hint;
  }
}

TEST(RuntimePolicy, OnlyModePqprod) {
  EXPECT_EQ(check_runtime_mode(100), MUROK_OK);
  // 99 and 101 catch a range test in place of equality, and -100 a lost sign.
  for (std::int32_t mode : {0, 99, 101, -100}) EXPECT_EQ(check_runtime_mode(mode), MUROK_MP_ERR_SECURITY_POLICY);
}

}  // namespace
}  // namespace murok::ffi
