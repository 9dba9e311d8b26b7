/*
 * Pins the built-in mainnet parameters and exercises name lookup, checkpoint building and
 * validation, hash decoding, snapshot tables and the environment guard. Inputs come from in-memory
 * lookups: empty_env() gives the set as built in and fake_env() wraps a map, so results do not
 * depend on the variables of the process running the tests. The guard is first called directly on
 * hand-made ChainParams, then reached through active() and from_string(), with refusal() supplying
 * the expected text. In tables with an error column, an empty string means success.
 */
#include "tarvel/protocol/params/chain_params.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::params {
namespace {

using common::testing::error_of;

// Stored byte order, the same as in genesis_hash_hex and the checkpoint map, so it is compared
// with to_hex() output directly, without reversal.
const std::string kGenesisHex = "96f4af2ad0408dcbac1d64b746cabd1d817f16e17c83ce4bff500e27650f0000";

TEST(Active, BuildsTheMainnetSet) {
  const auto built = active(empty_env());
  ASSERT_TRUE(built) << built.error().message();
  const ChainParams& p = *built;
  EXPECT_EQ(p.net, "mainnet");
  EXPECT_EQ(p.chain_id, "tarvel-v3-pq-clean-mainnet");
  EXPECT_EQ(p.magic, 0xF4D2A9C1u);
  EXPECT_EQ(p.default_port, 28444);
  EXPECT_EQ(p.pow_limit_bits, 0x1F00FFFFu);
  EXPECT_EQ(p.target_spacing, 480u);
  EXPECT_EQ(p.retarget_interval, 1u);
  // Six target spacings. In asert(), a block 2880 s behind schedule gives e = 2880 * 65536 / 2880
  // = 65536, hence one left shift and a doubled target before the limit is applied.
  EXPECT_EQ(p.asert_half_life, 2880u);
  EXPECT_EQ(p.max_future_drift, 3600u);
  EXPECT_EQ(p.max_reorg_depth, 144);
  EXPECT_FALSE(p.assume_valid);
  EXPECT_EQ(p.assume_valid_height, 0);
  EXPECT_EQ(p.coinbase_maturity, 100u);
  EXPECT_EQ(p.max_block_weight, 4'000'000u);
  EXPECT_EQ(p.max_tx_weight, 400'000u);
  EXPECT_EQ(p.max_witness_ext_bytes, 64'000u);
  EXPECT_EQ(p.min_relay_fee_rate, 1000u);
  EXPECT_EQ(p.verify_cost_to_weight, 50u);
  EXPECT_EQ(p.verify_budget_max, 1'000'000u);
  EXPECT_EQ(p.verify_budget_refill_per_s, 500'000u);
  EXPECT_EQ(p.ring_verify_cost_base, 200'000u);
  EXPECT_EQ(p.ring_verify_cost_per_member, 50'000u);
  EXPECT_EQ(p.ring_quota_pct, 20u);
  for (bool overridden : {p.verify_budget_max_overridden, p.verify_budget_refill_overridden,
                          p.ring_quota_pct_overridden, p.ring_cost_base_overridden, p.ring_cost_unit_overridden}) {
    EXPECT_FALSE(overridden);
  }
  EXPECT_EQ(p.max_mempool_weight, 20'000'000u);
  EXPECT_EQ(p.max_mempool_txs, 512u);
  EXPECT_EQ(p.max_mempool_bytes, 67'108'864u);
  EXPECT_EQ(p.peer_tx_rate_limit_per_s, 40u);
  EXPECT_EQ(p.peer_tx_rate_burst, 200u);
  EXPECT_EQ(p.dust_threshold, 1000);
  EXPECT_EQ(p.min_tx_outputs, 1u);
  EXPECT_EQ(p.max_tx_outputs, 256u);
  EXPECT_EQ(p.initial_subsidy, 5'000'000'000);
  EXPECT_EQ(p.halving_interval, 210'000);
  EXPECT_EQ(p.bech32_hrp, "tvl");
  EXPECT_EQ(p.p2pkh_version, 0);
  EXPECT_EQ(p.genesis_time, 1736640000u);  // 2025-01-12 00:00:00 UTC
  EXPECT_EQ(p.genesis_bits, 0x1E0FFFFFu);
  EXPECT_EQ(p.genesis_coinbase_tx_hex.size(), 174u);
  EXPECT_EQ(p.genesis_merkle_root_hex.size(), 64u);
  EXPECT_EQ(p.genesis_hash_hex, kGenesisHex);
  // Height 0 activates a rule from genesis on. A sunset of 0 has the opposite effect: h < 0 holds
  // for no block, so version-1/2 native transactions are not allowed at any height.
  EXPECT_EQ(p.deploy.pqc, 0);
  EXPECT_EQ(p.deploy.ring, 0);
  EXPECT_EQ(p.deploy.murok_v3, 0);
  EXPECT_EQ(p.deploy.murok_native_sunset, 0);
  ASSERT_TRUE(p.checkpoints);
  ASSERT_EQ(p.checkpoints->size(), 1u);
  EXPECT_EQ(common::to_hex(p.checkpoints->at(0)), p.genesis_hash_hex);
  EXPECT_TRUE(p.softfork_deployments.empty());
}

// Fails if a seed, DNS name or relay gateway is ever compiled in: with nothing set in the
// environment the three lists must be empty.
TEST(Active, NoNetworkAddressIsBuiltIn) {
  const ChainParams p = *active(empty_env());
  EXPECT_TRUE(p.seeds.empty());
  EXPECT_TRUE(p.dns_seeds.empty());
  EXPECT_TRUE(p.relay_gateways.empty());
}

TEST(FromString, NamesAndErrors) {
  struct Case { std::string name; std::string error; };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, not just ASCII ones. The quoted name
  // keeps its outer spaces, and quoting escapes the newline, the zero-width space and the invalid
  // byte 0xFF but leaves the accented letter as it is.
  const Case cases[] = {
      {" MainNet ", ""},
      {"", ""},
      {"\tmainnet\n", ""},
      {"\u00a0MAINNET\u3000", ""},
      {"MA\u0130NNET", ""},  // U+0130 lower-cases to a plain 'i'
      {"testnet", "unsupported network \"testnet\": this build is mainnet-only"},
      {" regtest ", "unsupported network \" regtest \": this build is mainnet-only"},
      {"a\"b\n", "unsupported network \"a\\\"b\\n\": this build is mainnet-only"},
      {"caf\u00e9\u200b\xff", "unsupported network \"caf\u00e9\\u200b\\xff\": this build is mainnet-only"},
  };
  for (const Case& c : cases) {
    auto p = from_string(c.name, empty_env());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->net, "mainnet");
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

TEST(BuildCheckpointMap, Table) {
  const std::string zero64(64, '0');
  struct Case { std::string name; std::vector<CheckpointEntry> entries; std::string error; };
  // Each failing list has one defect. The short_hash text has 63 characters while not_hex keeps
  // 64, which separates the length error from the decoding error; the no_genesis entry is valid in
  // itself, so the missing height 0 is what gets reported.
  const Case cases[] = {
      {"unsorted", {{5, zero64}, {0, kGenesisHex}}, ""},
      {"duplicate", {{0, zero64}, {0, zero64}}, "duplicate checkpoint height 0"},
      {"no_genesis", {{5, zero64}}, "checkpoint table must include genesis (height 0)"},
      {"short_hash", {{0, zero64.substr(1)}}, "checkpoint hash must be 32-byte hex (64 chars) at height 0"},
      {"negative", {{-1, zero64}, {0, zero64}}, "checkpoint height must be >= 0 (got -1)"},
      {"not_hex", {{0, "zz" + zero64.substr(2)}},
       "invalid checkpoint hash hex at height 0: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    auto map = build_checkpoint_map(c.entries);
    // The success branch expects two entries with genesis among them, which fits the unsorted
    // case; a further passing case would need the same shape.
    if (c.error.empty()) {
      ASSERT_TRUE(map) << c.name << ": " << map.error().message();
      ASSERT_EQ(map->size(), 2u);
      EXPECT_EQ(map->begin()->first, 0);
      EXPECT_EQ(common::to_hex(map->at(0)), kGenesisHex);  // stored without reversal
    } else {
      ASSERT_FALSE(map) << c.name;
      EXPECT_EQ(map.error().message(), c.error) << c.name;
    }
  }
  // An empty list is exempt from the genesis requirement here, whereas validate_checkpoints()
  // rejects an empty map.
  auto empty = build_checkpoint_map({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ValidateCheckpoints, Table) {
  EXPECT_EQ(error_of(validate_checkpoints(nullptr)).message(), "nil ChainParams");
  ChainParams p;
  EXPECT_EQ(error_of(validate_checkpoints(&p)).message(), "nil checkpoints map");
  p.checkpoints.emplace();
  EXPECT_EQ(error_of(validate_checkpoints(&p)).message(), "missing genesis checkpoint (height 0)");
  (*p.checkpoints)[0] = {};
  // A value-initialised hash is enough to pass, even though the genesis fields of p are still
  // empty.
  EXPECT_TRUE(validate_checkpoints(&p));
  (*p.checkpoints)[-3] = {};
  EXPECT_EQ(error_of(validate_checkpoints(&p)).message(), "checkpoint height must be >=0 (got -3)");
}

TEST(DecodeHashLeHex, PrefixAndTrimming) {
  EXPECT_EQ(common::to_hex(decode_hash_le_hex("0x" + kGenesisHex).value()), kGenesisHex);
  EXPECT_EQ(common::to_hex(decode_hash_le_hex("  " + kGenesisHex + "\n").value()), kGenesisHex);
  // The upper-case prefix is not dropped. '0' is a valid hex digit, so decoding gets as far as the
  // 'X' and reports that.
  auto upper_x = decode_hash_le_hex("0X" + kGenesisHex);
  ASSERT_FALSE(upper_x);
  EXPECT_EQ(upper_x.error().message(), "encoding/hex: invalid byte: U+0058 'X'");
  EXPECT_EQ(error_of(decode_hash_le_hex("abcd")).message(), "hash hex must be 32 bytes");
}

TEST(DeploymentState, Names) {
  struct Case { std::uint8_t value; std::string name; };
  const Case cases[] = {{0, "DEFINED"}, {1, "STARTED"}, {2, "LOCKED_IN"}, {3, "ACTIVE"}, {4, "FAILED"},
                        {7, "UNKNOWN(7)"}, {255, "UNKNOWN(255)"}};
  // The enum has a fixed uint8_t underlying type, so casting 7 or 255 is well defined although no
  // enumerator has those values.
  for (const Case& c : cases) EXPECT_EQ(to_string(DeploymentState(c.value)), c.name);
}

TEST(SnapshotCheckpoints, TablesAreBuiltPerOwner) {
  // Nothing is compiled in yet, and each caller builds a table of its own.
  EXPECT_TRUE(compiled_snapshot_checkpoints().empty());
  CheckpointTable mine = build_checkpoint_table(compiled_snapshot_checkpoints());
  mine["mainnet"][1] = {};
  EXPECT_TRUE(build_checkpoint_table(compiled_snapshot_checkpoints()).empty());

  hash::Hash a{}, b{}, c{};
  // Distinct fill bytes make a swapped best_hash and utxo_set_hash show up in the comparisons
  // below.
  a.fill(0xA1);
  b.fill(0xB2);
  c.fill(0xC3);
  const SnapshotCheckpoint entries[] = {
      {"mainnet", 100, {a, b}},
      {"other", 100, {b, c}},
      {"mainnet", 200, {c, a}},
      {"mainnet", 100, {c, c}},  // a later entry for the same height replaces the first
  };
  const CheckpointTable table = build_checkpoint_table(entries);
  // Four entries give two networks, and mainnet keeps two heights because its two entries for 100
  // share a key. The entry for "other" at 100 is separate, since heights are grouped by network.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("mainnet").size(), 2u);
  EXPECT_EQ(table.at("mainnet").at(100), (CheckpointInfo{c, c}));
  EXPECT_EQ(table.at("mainnet").at(200), (CheckpointInfo{c, a}));
  EXPECT_EQ(table.at("other").at(100), (CheckpointInfo{b, c}));
}

// ---- environment guard ----

EnvLookup fake_env(std::map<std::string, std::string> values) {
  // The lambda owns the map, so the lookup stays valid after fake_env() returns. A missing name
  // gives nullopt, which differs from a name set to blank text.
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The value passed here is the text expected after trimming: an input of " 5 " must be reported as
// 5.
std::string refusal(const std::string& name, const std::string& value) {
  return "clean mainnet refuses activation/sunset override " + name + "=" + value +
         " marker=TARVEL_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_CR5F=1";
}

TEST(EnvGuard, CleanMainnetRefusesHeightOverrides) {
  const std::string v3 = "TARVEL_MUROK_V3_ACTIVATION_HEIGHT";
  const std::string require = "TARVEL_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION";
  const std::string activation = "TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT";
  const std::string sunset = "TARVEL_MUROKNATIVE_V2_SUNSET_HEIGHT";
  struct Case { std::map<std::string, std::string> env; std::string error; };
  // Heights are compared as text, so "00" is refused although it equals zero, and blank counts as
  // unset. The require variable works the other way round: a true word passes, so "0" is refused
  // there.
  const Case cases[] = {
      {{}, ""},
      {{{v3, "0"}}, ""},
      {{{v3, " 0 "}}, ""},
      {{{v3, "  "}}, ""},
      {{{v3, "00"}}, refusal(v3, "00")},
      {{{v3, " 5 "}}, refusal(v3, "5")},
      {{{v3, "-1"}}, refusal(v3, "-1")},
      {{{require, "Yes"}}, ""},
      {{{require, "no"}}, refusal(require, "no")},
      {{{require, "0"}}, refusal(require, "0")},
      {{{sunset, "0"}, {activation, "0"}}, ""},
      // The first refused variable in order is reported, with its value as given (not lower-cased).
      {{{sunset, "7"}, {activation, "Nine"}}, refusal(activation, "Nine")},
  };
  for (const Case& c : cases) {
    ChainParams p;
    p.chain_id = std::string(kCleanMainnetChainId);
    // Both heights start at 9 so that the zeros expected after success prove the guard wrote them.
    p.deploy.murok_v3 = 9;
    p.deploy.murok_native_sunset = 9;
    auto status = apply_native_opening_relations_activation_env(p, fake_env(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(p.deploy.murok_v3, 0);
      EXPECT_EQ(p.deploy.murok_native_sunset, 0);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(EnvGuard, ModeVariableTurnsTheGuardOnForOtherChains) {
  ChainParams p;
  // This id does not turn the guard on by itself; the mode variable does, after trimming and
  // lower-casing. Without it, 5 would be applied as an override.
  p.chain_id = "other";
  auto status = apply_native_opening_relations_activation_env(
      p, fake_env({{"TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5", " ON "}, {"TARVEL_MUROK_V3_ACTIVATION_HEIGHT", "5"}}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), refusal("TARVEL_MUROK_V3_ACTIVATION_HEIGHT", "5"));
}

TEST(EnvGuard, OtherChainsApplyOverridesInOrder) {
  struct Case { std::map<std::string, std::string> env; std::int64_t v3; std::int64_t sunset; };
  // The general activation height sets murok_v3 and also the sunset: -1, or the same height when
  // the require variable is true. The specific variables then replace one field each, so 10
  // followed by 20 gives 20 with the sunset still -1. A negative activation height or unparsable
  // text is ignored, but a negative sunset is taken.
  const Case cases[] = {
      {{}, 3, 4},
      {{{"TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "10"}}, 10, -1},
      {{{"TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "10"},
        {"TARVEL_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION", "true"}}, 10, 10},
      {{{"TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "-2"}}, 3, 4},
      {{{"TARVEL_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "10"}, {"TARVEL_MUROK_V3_ACTIVATION_HEIGHT", "20"}},
       20, -1},
      {{{"TARVEL_MUROK_V3_ACTIVATION_HEIGHT", "x"}, {"TARVEL_MUROKNATIVE_V2_SUNSET_HEIGHT", " -7 "}}, 3, -7},
      {{{"TARVEL_MUROKNATIVE_V2_SUNSET_HEIGHT", "+8"}}, 3, 8},
  };
  for (const Case& c : cases) {
    ChainParams p;
    p.chain_id = "other";
    p.deploy.murok_v3 = 3;
    p.deploy.murok_native_sunset = 4;
    ASSERT_TRUE(apply_native_opening_relations_activation_env(p, fake_env(c.env)));
    EXPECT_EQ(p.deploy.murok_v3, c.v3);
    EXPECT_EQ(p.deploy.murok_native_sunset, c.sunset);
  }
}

TEST(EnvValues, IntegersAndBooleans) {
  const auto env = fake_env({{"A", " 42 "}, {"B", "4x"}, {"C", "99999999999999999999"}, {"D", "+-1"},
                             {"T", " YES "}, {"F", "nope"}});
  EXPECT_EQ(env_int64(env, "A"), 42);
  // Trailing text, a value above 9223372036854775807 and a double sign all count as absent, not as
  // zero or a partly read number.
  EXPECT_EQ(env_int64(env, "B"), std::nullopt);
  EXPECT_EQ(env_int64(env, "C"), std::nullopt);
  EXPECT_EQ(env_int64(env, "D"), std::nullopt);
  EXPECT_EQ(env_int64(env, "missing"), std::nullopt);
  EXPECT_TRUE(env_bool(env, "T"));
  EXPECT_FALSE(env_bool(env, "F"));
  EXPECT_FALSE(env_bool(env, "missing"));
}

TEST(Active, RefusedOverrideIsAnError) {
  // No mode variable is needed: the chain id of the built-in set already turns the guard on.
  const EnvLookup env = fake_env({{"TARVEL_MUROK_V3_ACTIVATION_HEIGHT", " 5 "}});
  const std::string want = refusal("TARVEL_MUROK_V3_ACTIVATION_HEIGHT", "5");
  const auto p = active(env);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), want);
  // The guard's error must come through from_string() unchanged, with no prefix added.
  const auto named = from_string("mainnet", env);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), want);
  // An override of 0 is no override.
  EXPECT_TRUE(active(fake_env({{"TARVEL_MUROK_V3_ACTIVATION_HEIGHT", " 0 "}})));
}

}  // namespace
}  // namespace tarvel::params
