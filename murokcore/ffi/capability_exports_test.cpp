// The self-describing exports through their C signatures: flags, manifests with the caller-buffer
// protocol, the build text and the self test.
#include <gtest/gtest.h>

#include <string>

#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/manifests.h"
#include "murokcore/ffi/self_checks.h"
#include "murokcore/include/murokcore.h"
#include "primitives/test_vectors.h"

namespace murok::ffi {
namespace {

using common::Bytes;

// The document is parsed on first use and kept in a static, so the reference into it stays valid
// for every later test.
const boost::json::object& manifests() {
  static const boost::json::value doc = primitives::testing::load_vectors("host_exports.json");
  return doc.at("manifests").as_object();
}

// A key missing from the vector file makes at() throw, so a misspelt name fails the test instead
// of being compared with an empty text.
std::string expected(const char* key) { return std::string(manifests().at(key).as_string()); }

TEST(CapabilityFlags, EveryFlagAnswersItsFixedValue) {
  // Nothing lists the exports automatically: a new flag is covered only once it has a row here.
  const struct {
    std::int32_t (*flag)();
    std::int32_t value;
  } cases[] = {
      {murok_native_product_clean_mlwe_only_available, 1},
      {murok_native_range_ipa_mlwe_hidden_v5_available, 1},
      {murok_native_range_ipa_mlwe_hidden_v5_production_available, 1},
      {murok_native_range_ipa_mlwe_hidden_explicit_v12_available, 1},
      {murok_native_range_ipa_mlwe_hidden_compact_vector_v13_implemented, 1},
      {murok_native_range_ipa_mlwe_hidden_compact_vector_v13_compiled, 0},
      {murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited, 0},
      {murok_native_range_ipa_mlwe_hidden_compact_vector_v13_production_available, 0},
      {murok_native_range_ipa_mlwe_hidden_compact_vector_v13_audited_production_available, 0},
      {murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_available, 1},
      {murok_native_transfer_compact_v6_mlwe_hidden_range_ipa_production_available, 1},
      {murok_native_transfer_explicit_cbit_v12_ring_bound_available, 1},
      {murok_native_transfer_hidden_vector_compact_v13_implemented, 1},
      {murok_native_transfer_hidden_vector_compact_v13_compiled, 0},
      {murok_native_transfer_hidden_vector_compact_v13_audited, 0},
      {murok_native_transfer_hidden_vector_compact_v13_production_available, 0},
      {murok_native_transfer_hidden_vector_compact_v13_audited_production_available, 0},
      {murok_native_v6_engineering_available, 1},
      {murok_native_v6_mainnet_consensus_ready, 1},
      {murok_native_v6_audited_available, 0},
      {murok_native_zk_production_available, 1},
      {murok_original_pqprod_backend_available, 1},
      {murok_v20_hidden_mlwe_logup_surface_available, 1},
      {murok_v20_hidden_mlwe_logup_surface_production_available, 0},
      {murok_v20_nextgen_production_available, 0},
  };
  std::size_t row = 0;
  for (const auto& c : cases) EXPECT_EQ(c.flag(), c.value) << "row " << row++;
}

// Known answers from an independent rendering of the key tables (scripts/gen_host_export_vectors.py).
TEST(CapabilityManifests, KnownAnswers) {
  EXPECT_EQ(capabilities_manifest_v16(), expected("v16"));
  // The inner braces hold the lane count, then avx2, then avx512f. Fixed values, rather than
  // measured ones, let the known answers hold on whatever processor runs the test.
  const ManifestMeasurements avx2_only{3, {8, true, false}};
  EXPECT_EQ(capabilities_manifest_v19(avx2_only), expected("v19"));
  EXPECT_EQ(capabilities_manifest_v20(avx2_only), expected("v20"));
  // These two calls cover the ends of the lane range: 1 lane with neither unit, and 16 lanes with
  // both.
  EXPECT_EQ(capabilities_manifest_v19({0, {1, false, false}}), expected("v19_without_vector_units"));
  EXPECT_EQ(capabilities_manifest_v19({64, {16, true, true}}), expected("v19_with_avx512f"));
}

TEST(CapabilityManifests, Version20EndsWithTheWholeVersion19Object) {
  const ManifestMeasurements measured{7, {8, true, false}};
  const std::string v19 = capabilities_manifest_v19(measured);
  const std::string v20 = capabilities_manifest_v20(measured);
  // The embedded object must match the stand-alone V19 text byte for byte and come last, with one
  // more brace to close the V20 object. Both are built from the same measured values, otherwise
  // the comparison would not hold.
  EXPECT_TRUE(v20.ends_with(",\"embedded_v19_manifest\":" + v19 + "}")) << v20;
}

using ManifestExport = std::int32_t (*)(std::uint8_t*, std::uint64_t, std::uint64_t*);

// Size probe, exact buffer, one byte short and a missing size pointer, for one export.
std::string read_by_protocol(ManifestExport manifest) {
  std::uint64_t size = 0;
  // A probe is answered with the limit code, not with success, yet still stores the size. Starting
  // from 0 shows that the call wrote it.
  EXPECT_EQ(manifest(nullptr, 0, &size), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_GT(size, 0u);
  // The size pointer is checked before the buffer, so this is -1 although the null buffer alone
  // would give -5.
  EXPECT_EQ(manifest(nullptr, 0, nullptr), MUROK_MP_ERR_INVALID_ARG);

  // The extra byte is a guard behind the exact size: a write past the end would change its 0xEE.
  Bytes buffer(size + 1, 0xEE);
  std::uint64_t reported = 0;
  // A buffer one byte short must get nothing at all, not a truncated text, so all size + 1 filler
  // bytes are compared afterwards.
  EXPECT_EQ(manifest(buffer.data(), size - 1, &reported), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(reported, size);
  EXPECT_EQ(buffer, Bytes(size + 1, 0xEE));  // untouched

  // Cleared so that the check below proves this call stored the size, not the refused one before
  // it.
  reported = 0;
  EXPECT_EQ(manifest(buffer.data(), size, &reported), MUROK_OK);
  EXPECT_EQ(reported, size);
  EXPECT_EQ(buffer[size], 0xEE);  // no terminator
  return std::string(buffer.begin(), buffer.begin() + std::ptrdiff_t(size));
}

TEST(CapabilityManifests, ExportsFollowTheCallerBufferProtocolAndTheProcessor) {
  EXPECT_EQ(read_by_protocol(murok_native_capabilities_manifest_v16), expected("v16"));

  const std::string v19 = read_by_protocol(murok_native_capabilities_manifest_v19);
  // The second name has to give the same bytes. This relies on the measured values staying the
  // same between the calls, as does the V20 comparison below.
  EXPECT_EQ(read_by_protocol(murok_product_target_v19_rc1_manifest), v19);
  // The expected profile is built from the compiler's own processor builtins instead of being read
  // back from the library.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const bool avx512f = __builtin_cpu_supports("avx512f") != 0;
  // avx512f takes precedence: a processor with both units is expected to report 16 lanes, one with
  // avx2 alone 8, and one with neither 1. The three braces close the profile and the two objects
  // around it.
  const std::string profile = std::string("\"ntt_profile\":{\"avx2\":") + (avx2 ? "true" : "false") +
                              ",\"avx512f\":" + (avx512f ? "true" : "false") +
                              ",\"selected_lanes_u32\":" + (avx512f ? "16" : avx2 ? "8" : "1") + "}}}";
  EXPECT_TRUE(v19.ends_with(profile)) << v19;

  const std::string v20 = read_by_protocol(murok_native_capabilities_manifest_v20);
  EXPECT_EQ(read_by_protocol(murok_product_target_v20_rc1_manifest), v20);
  EXPECT_TRUE(v20.ends_with(v19 + "}"));
}

TEST(BuildInfo, FixedStaticText) {
  const char* text = murok_native_build_info();
  // The same address must come back on each call, which shows that no text is allocated for the
  // caller to free.
  EXPECT_EQ(text, murok_native_build_info());
  EXPECT_STREQ(text,
               "Murok native v0.8.11-product-target-v20-logup-hidden-100-stable-gate; V20 hidden MLWE LogUp/nextgen "
               "scaffold integrated over V19 RC1 product path; V20 research surfaces fail-closed and are not "
               "consensus activated; no external audit claim");
}

// The bytes are copied out first, because the library buffer may not be read once it has been
// released.
Bytes take(MurokByteBuffer& out) {
  Bytes bytes(out.ptr, out.ptr + out.len);
  murok_free_byte_buffer(&out);
  return bytes;
}

TEST(SelfTest, PassesWithTheFixedStatusMessage) {
  // Running the checks one by one first puts the name of each failing check in the test output,
  // where the export would report only the first.
  for (const SelfCheck& check : library_self_checks()) EXPECT_TRUE(check.passes()) << check.name;

  MurokByteBuffer out{};
  ASSERT_EQ(murok_self_test(&out), MUROK_OK);
  // The expected message in protobuf form: 0x08 0x01 is field 1 with value 1, and 0x12 0x1B is
  // field 2 with a length of 27, the size of the text appended next.
  Bytes want{0x08, 0x01, 0x12, 0x1B};
  for (char c : std::string_view("parameter self-check passed")) want.push_back(std::uint8_t(c));
  EXPECT_EQ(take(out), want);
  EXPECT_EQ(murok_self_test(nullptr), MUROK_MP_ERR_INVALID_ARG);
}

// Kept at namespace scope so that a lambda without captures can count its runs.
int later_check_runs = 0;

TEST(SelfTest, AFailingCheckIsReportedByName) {
  const SelfCheck checks[] = {
      {"fine", [] { return true; }},
      {"broken", [] { return false; }},
      {"later", [] { return ++later_check_runs > 0; }},
  };
  MurokByteBuffer out{};
  EXPECT_EQ(report_self_checks(checks, &out), MUROK_MP_ERR_BACKEND_UNAVAILABLE);
  EXPECT_EQ(take(out), codec::encode_status_message_pb(MUROK_STATUS_BACKEND_UNAVAILABLE,
                                                       "parameter self-check failed: broken"));
  // The run stops at the first failure: the third check would have raised the counter to 1.
  EXPECT_EQ(later_check_runs, 0);
  // With a null record a failure keeps its own code, whereas a passing run with a null record
  // answers -1.
  EXPECT_EQ(report_self_checks(checks, nullptr), MUROK_MP_ERR_BACKEND_UNAVAILABLE);
}

}  // namespace
}  // namespace murok::ffi
