/*
 * Checks the self-test commands at two levels. The first tests call a command function directly
 * with a ScriptedLibrary, which replaces chosen answers of the linked library, and compare status
 * and output for failures the real library would not show on demand. The SelfTestProgram tests go
 * through run_program with the command's name and options, so they also cover dispatch and option
 * parsing against the linked library. Output is mostly compared as exact text, so a change of
 * wording, key order or line feeds in a command needs the same change here.
 */
#include "tarvel/cli/selftest_commands.h"

#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::run_program;

// The linked library with any answer replaced; counts the flag reads whose number matters.
class ScriptedLibrary final : public MurokLibrary {
 public:
  // An unset optional leaves the linked library's answer in place, so a test states just what it
  // wants to differ.
  std::optional<common::Error> global_init_error;
  std::optional<common::Error> runtime_mode_error;
  std::optional<common::Error> self_test_error;
  std::optional<common::Error> mlkem_error;
  std::optional<common::Error> native_error;
  // Set but empty is different from unset: Bytes{} replaces the real report with one of no bytes.
  std::optional<common::Bytes> report;
  // Zero counts as a scripted answer, so logup = 0 switches the surface off and does not fall back
  // to the library.
  std::optional<std::uint32_t> mode, v19, v20, logup, logup_production, nextgen;
  std::optional<std::string> build;
  // The counters are mutable because the overridden methods are const and the commands hold the
  // library by const reference.
  mutable int v19_reads = 0;
  mutable int nextgen_reads = 0;

  // With an injected error the real initialisation is not run.
  common::Status global_init() const override {
    return status(global_init_error, [this] { return MurokLibrary::global_init(); });
  }
  common::Status set_runtime_mode(std::uint32_t m) const override {
    return status(runtime_mode_error, [&] { return MurokLibrary::set_runtime_mode(m); });
  }
  // The real self-test runs first and then has its parts replaced, so a test can change the bytes
  // and keep the real status, or the reverse.
  murokffi::Response self_test() const override {
    murokffi::Response answer = MurokLibrary::self_test();
    if (report) answer.bytes = *report;
    if (self_test_error) answer.status = std::unexpected(*self_test_error);
    return answer;
  }
  // value_or evaluates its argument first, so the linked library is asked even when a scripted
  // value wins. That holds for the number overrides below too.
  std::string build_info() const override { return build.value_or(MurokLibrary::build_info()); }
  std::uint32_t runtime_mode() const override { return mode.value_or(MurokLibrary::runtime_mode()); }
  std::uint32_t product_target_v19_rc1_status() const override {
    // Counted before the answer is chosen, so scripted and real reads both add to the number.
    ++v19_reads;
    return v19.value_or(MurokLibrary::product_target_v19_rc1_status());
  }
  std::uint32_t product_target_v20_rc1_status() const override {
    return v20.value_or(MurokLibrary::product_target_v20_rc1_status());
  }
  std::uint32_t v20_hidden_mlwe_logup_surface_available() const override {
    return logup.value_or(MurokLibrary::v20_hidden_mlwe_logup_surface_available());
  }
  std::uint32_t v20_hidden_mlwe_logup_surface_production_available() const override {
    return logup_production.value_or(MurokLibrary::v20_hidden_mlwe_logup_surface_production_available());
  }
  std::uint32_t v20_nextgen_production_available() const override {
    ++nextgen_reads;
    return nextgen.value_or(MurokLibrary::v20_nextgen_production_available());
  }
  common::Status require_murok_mlkem() const override {
    return status(mlkem_error, [] { return murokprod::require_murok_mlkem(); });
  }
  common::Result<murokprod::BackendHealth> native_self_test() const override {
    // Written out because this method returns a health record on success, which the status helper
    // cannot carry.
    if (native_error) return std::unexpected(*native_error);
    return MurokLibrary::native_self_test();
  }

 private:
  // Returns the injected error if there is one and otherwise calls the real function. Passing the
  // real call as a function is what keeps it from running when an error is injected.
  static common::Status status(const std::optional<common::Error>& injected,
                               const std::function<common::Status()>& real) {
    if (injected) return std::unexpected(*injected);
    return real();
  }
};

struct Outcome {
  int status;
  std::string out;
};

// Runs one command with its own captured streams, bypassing the dispatcher. The check on err holds
// the commands to reporting their failures on out, so this helper does not suit option errors,
// which the parser writes to err.
Outcome run(SelfTestCommand command, const MurokLibrary& library, std::vector<std::string> args = {}) {
  testing::CapturedIo captured;
  const int status = command(args, captured.io, library);
  EXPECT_EQ(captured.err.str(), "");
  return {status, captured.out.str()};
}

// Quotes and escapes a text as the commands' JSON does, so a build string with special characters
// still matches. If encoding fails it yields an empty string, which makes the comparison fail.
std::string json_text(std::string_view text) {
  auto quoted = common::to_json(text);
  return quoted.value_or("");
}

// pqc-selftest has checked Dilithium2 before the library's ML-KEM-768 fails; the native self-test
// prints no record when it fails.
TEST(SelfTest, LibraryFailuresEndWithTheirLine) {
  struct Case {
    SelfTestCommand command;
    std::function<void(ScriptedLibrary&)> inject;
    std::string_view out;
  };
  const Case cases[] = {
      {cmd_pqc_selftest,
       [](ScriptedLibrary& l) { l.mlkem_error = common::Error("murok ML-KEM shared secret mismatch"); },
       "dilithium2: ok\nmurok mlkem768 error: murok ML-KEM shared secret mismatch\n"},
      {cmd_murok_native_selftest,
       [](ScriptedLibrary& l) {
         l.native_error = common::Error("murok v20 product-target runtime unavailable or not fail-closed");
       },
       "muroknative-selftest error: murok v20 product-target runtime unavailable or not fail-closed\n"},
  };
  for (const Case& c : cases) {
    // A new library for each case keeps one case's injected error out of the next.
    ScriptedLibrary library;
    c.inject(library);
    const Outcome got = run(c.command, library);
    EXPECT_EQ(got.status, 1) << c.out;
    EXPECT_EQ(got.out, c.out);
  }
}

TEST(MurokSelfTest, EachFailingStepEndsWithItsLine) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLibrary&)> inject;
    std::vector<std::string> args;
    std::string out;
  };
  // The cases follow the order of the command's steps. The refused mode needs -pqprod, since
  // without it set_runtime_mode is not called; its line also has its own "runtime error" label.
  const Case cases[] = {
      {"global init",
       [](ScriptedLibrary& l) { l.global_init_error = common::Error("murok global_init failed: rc=-3"); },
       {"-pqprod"},
       "murok-selftest error: murok global_init failed: rc=-3\n"},
      {"mode 100 refused",
       [](ScriptedLibrary& l) { l.runtime_mode_error = common::Error("murok set_runtime_mode failed: rc=-13"); },
       {"-pqprod"},
       "murok-selftest runtime error: murok set_runtime_mode failed: rc=-13\n"},
      {"self test",
       [](ScriptedLibrary& l) { l.self_test_error = common::Error("murok self_test failed: rc=-3"); },
       {},
       "murok-selftest error: murok self_test failed: rc=-3\n"},
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    c.inject(library);
    const Outcome got = run(cmd_murok_selftest, library, c.args);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
  }
}

// Without -pqprod the mode is never set, so a library refusing it still passes and reports its mode.
TEST(MurokSelfTest, PrintsTheLibrarysWordsAndTheirReadiness) {
  ScriptedLibrary library;
  library.runtime_mode_error = common::Error("murok set_runtime_mode failed: rc=-13");
  library.mode = 7;
  library.build = "build <x>";
  // 0x400000 is printed in decimal as 4194304. Its readiness is false although the word is not
  // zero, which shows that particular bits are tested.
  library.v19 = 0x400000;  // bit 23 missing
  // 0xA3 is 128 + 32 + 2 + 1 = 163. It counts as ready although bits 2, 4 and 6 are clear, so
  // these three are not required.
  library.v20 = 0xA3;      // bits 0, 1, 5, 7
  // A value other than 1 shows that any nonzero answer is printed as true.
  library.logup = 2;
  library.logup_production = 0;
  // Here the next-generation flag is merely printed. The same answer fails the wallet self-test
  // below.
  library.nextgen = 1;
  library.report = common::Bytes{};
  const std::string facts =
      "murok-selftest: ok\n"
      "runtime_mode: 7\n"
      "build_info: build <x>\n"
      "product_target_v19_rc1_status: 4194304\n"
      "product_target_v19_rc1_ready: false\n"
      "product_target_v20_rc1_status: 163\n"
      "product_target_v20_rc1_ready: true\n"
      "v20_hidden_mlwe_logup_surface_available: true\n"
      "v20_hidden_mlwe_logup_surface_production_available: false\n"
      "v20_nextgen_production_available: true\n";
  Outcome got = run(cmd_murok_selftest, library);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, facts);        // an empty report has no length line
  EXPECT_EQ(library.v19_reads, 2);  // the word, then afresh for its readiness

  // The same library is used again with five bytes in its report, and the one difference expected
  // is the extra last line. The read count was checked before this run because the second run adds
  // two more.
  library.report = common::Bytes(5, 0x01);
  got = run(cmd_murok_selftest, library);
  EXPECT_EQ(got.out, facts + "response_pb_len: 5\n");
}

// The expected lines are written out a second time here, with the line feed that fail_line adds.
constexpr std::string_view kV20Unavailable =
    "murok-v3-wallet-selftest error: V20 product target / hidden LogUp surface / fail-closed research policy "
    "unavailable\n";
constexpr std::string_view kRingBoundUnavailable =
    "murok-v3-wallet-selftest error: full native vector-commitment / explicit 64 C_bit / ring-bound verifier path "
    "unavailable\n";

TEST(MurokV3WalletSelfTest, EveryFailurePrintsOneLineAndNoReport) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLibrary&)> inject;
    std::string_view out;
  };
  // Each case changes a single answer, so the line it gets comes from that answer. The linked
  // library's v20 word is 247, or 0xF7; 0xD7 is that word without bit 5 (0x20). Its v19 word is
  // 0xCB0000, and 0x8B0000 is that without bit 22 (0x400000). In this last case the v20 checks
  // still pass, which is how the command gets as far as the ring-bound line.
  const Case cases[] = {
      {"ml-kem", [](ScriptedLibrary& l) { l.mlkem_error = common::Error("murok ML-KEM shared secret mismatch"); },
       "murok-v3-wallet-selftest error: murok ML-KEM shared secret mismatch\n"},
      {"native", [](ScriptedLibrary& l) { l.native_error = common::Error("murok global_init failed: rc=-3"); },
       "murok-v3-wallet-selftest error: murok global_init failed: rc=-3\n"},
      {"hidden logup surface off", [](ScriptedLibrary& l) { l.logup = 0; }, kV20Unavailable},
      {"logup in production", [](ScriptedLibrary& l) { l.logup_production = 1; }, kV20Unavailable},
      {"next generation in production", [](ScriptedLibrary& l) { l.nextgen = 1; }, kV20Unavailable},
      {"v20 bit 5 missing", [](ScriptedLibrary& l) { l.v20 = 0xD7; }, kV20Unavailable},
      {"v19 bit 22 missing", [](ScriptedLibrary& l) { l.v19 = 0x8B0000; }, kRingBoundUnavailable},
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    c.inject(library);
    const Outcome got = run(cmd_murok_v3_wallet_selftest, library);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
  }
}

TEST(MurokV3WalletSelfTest, ReadsV19AfreshAndNextGenerationOnlyWhenLogUpIsOff) {
  // A passing run fills three report fields from v19, one read for each, and asks for the
  // next-generation flag once because LogUp production is 0.
  ScriptedLibrary passing;
  EXPECT_EQ(run(cmd_murok_v3_wallet_selftest, passing).status, 0);
  EXPECT_EQ(passing.v19_reads, 3);
  EXPECT_EQ(passing.nextgen_reads, 1);

  // With LogUp production at 1 the first half of the condition is already false, so the && stops
  // there and the count stays at 0.
  ScriptedLibrary logup_on;
  logup_on.logup_production = 1;
  EXPECT_EQ(run(cmd_murok_v3_wallet_selftest, logup_on).status, 1);
  EXPECT_EQ(logup_on.nextgen_reads, 0);
}

// The linked library, through the program.

TEST(SelfTestProgram, MurokNativeSelfTestPrintsTheHealthRecord) {
  // The three proof fields are false in a passing record: they do not make the command fail, and
  // the exit status is still 0. The doubled braces are how fmt writes a literal brace, and Version
  // is the library's build text as a JSON string.
  const auto got = run_program({"muroknative-selftest"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, fmt::format("{{\n"
                                 "  \"LinkOK\": true,\n"
                                 "  \"ABIOK\": true,\n"
                                 "  \"MurokOK\": true,\n"
                                 "  \"MurokMembershipProofOK\": false,\n"
                                 "  \"BPOK\": false,\n"
                                 "  \"BalOK\": false,\n"
                                 "  \"Version\": {}\n"
                                 "}}\n",
                                 json_text(murokffi::native_build_info())));
}

TEST(SelfTestProgram, PqcSelfTestPassesBothSchemes) {
  // Both lines must appear in this order, since the Dilithium2 line is written before ML-KEM is
  // tried.
  const auto got = run_program({"pqc-selftest"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "dilithium2: ok\nmlkem768: ok (murok)\n");
}

TEST(SelfTestProgram, MurokSelfTestReportsTheLinkedLibrary) {
  // The library is asked directly for the report length that the command should print. The
  // assertions stop the test early if there is no usable report, because the expected text below
  // ends with a length line.
  const murokffi::Response report = murokffi::self_test();
  ASSERT_TRUE(report.status);
  ASSERT_FALSE(report.bytes.empty());
  // The decimal words are 0xCB0000 for v19 and 0xF7 for v20. Another library build may answer with
  // other words, and these numbers must then be updated with it.
  const std::string facts = fmt::format(
      "murok-selftest: ok\n"
      "runtime_mode: 100\n"
      "build_info: {}\n"
      "product_target_v19_rc1_status: 13303808\n"
      "product_target_v19_rc1_ready: true\n"
      "product_target_v20_rc1_status: 247\n"
      "product_target_v20_rc1_ready: true\n"
      "v20_hidden_mlwe_logup_surface_available: true\n"
      "v20_hidden_mlwe_logup_surface_production_available: false\n"
      "v20_nextgen_production_available: false\n"
      "response_pb_len: {}\n",
      murokffi::native_build_info(), report.bytes.size());
  // The same text, with runtime mode 100, is expected whether or not -pqprod is given.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"murok-selftest"}, std::vector<std::string>{"murok-selftest", "-pqprod"}}) {
    const auto got = run_program(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, facts);
  }
}

TEST(SelfTestProgram, WalletSelfTestPrintsTheReportWhateverStrictnessIsAsked) {
  const std::string report =
      "{\n"
      "  \"murok_mlkem_ok\": true,\n"
      "  \"muroknative_verifier_ok\": true,\n"
      "  \"murok_v3_strict_wallet_default\": true,\n"
      "  \"muroknative_wallet_backend_available\": true,\n"
      "  \"legacy_wallet_fallback_allowed\": false,\n"
      "  \"v3_witness_envelope_ok\": true,\n"
      "  \"scanner_witness_store_ok\": true,\n"
      "  \"lattice_vector_commitment_v1_ok\": true,\n"
      "  \"full_native_mxn_v2_backend_ok\": true,\n"
      "  \"explicit_64_cbit_ring_bound_verifier_ok\": true,\n"
      "  \"murok_v20_product_target_ok\": true,\n"
      "  \"v20_hidden_mlwe_logup_surface_ok\": true,\n"
      "  \"v20_research_surfaces_fail_closed\": true,\n"
      "  \"active_backend\": \"murok_mlkem_plus_mandatory_muroknative_verifier\",\n"
      "  \"security_boundary\": \"ML-KEM gates PQ key encapsulation; MurokNative verifier remains mandatory for "
      "privacy-transfer proof verification\"\n"
      "}\n";
  // Turning the option off must parse without error and still give the same report, down to
  // murok_v3_strict_wallet_default being true.
  for (const std::string strict : {"-require-strict", "-require-strict=false"}) {
    const auto got = run_program({"murok-v3-wallet-selftest", strict});
    EXPECT_EQ(got.status, 0) << strict << got.err;
    EXPECT_EQ(got.out, report) << strict;
  }
}

// Every diagnostic command refuses an unknown option as the dispatcher's commands do.
TEST(SelfTestProgram, UnknownOptionsEndWithStatus2) {
  // The list goes beyond the four self-tests to other murok commands, so that they refuse options
  // in the same way.
  for (const char* command :
       {"muroknative-selftest", "pqc-selftest", "murok-selftest", "murok-v3-wallet-selftest", "murok-address-check",
        "murok-migration-status", "murok-wallet-derive-check", "murok-wraptx"}) {
    const auto got = run_program({command, "-nope"});
    EXPECT_EQ(got.status, 2) << command;
    EXPECT_EQ(got.out, "") << command;
    // Just the start of the message is compared, because the option list after the usage line
    // differs between commands.
    EXPECT_TRUE(got.err.starts_with("flag provided but not defined: -nope\nUsage of " + std::string(command) + ":\n"))
        << got.err;
  }
}

}  // namespace
}  // namespace tarvel::cli
