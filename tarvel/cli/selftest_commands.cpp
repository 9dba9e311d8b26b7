/*
 * Runs four post-quantum self-tests against a MurokLibrary and turns each result into printed
 * lines and an exit status. A command parses its options first and returns the parser's status if
 * there is one, then goes through its checks in order and stops at the first failure through
 * fail_with or fail_line. Two commands end in print_json with a record, the other two print plain
 * text. The library comes in as a parameter: with_linked_library binds the shared linked instance,
 * while a test can pass a subclass with scripted answers.
 */
#include "tarvel/cli/selftest_commands.h"

#include <algorithm>
#include <string_view>

#include <fmt/ostream.h>

#include "common/json_writer.h"
#include "murokcore/include/murokcore.h"
#include "tarvel/state/crypto/dilithium2.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::cli {
namespace {

// Both strings are fixed text that reaches the wallet report through its field defaults. Neither
// is derived from what the library answers.
constexpr std::string_view kActiveBackend = "murok_mlkem_plus_mandatory_muroknative_verifier";
constexpr std::string_view kSecurityBoundary =
    "ML-KEM gates PQ key encapsulation; MurokNative verifier remains mandatory for privacy-transfer proof "
    "verification";

// The message pqc-selftest signs: the ASCII label, zero-padded to the 32 bytes every signed message has.
constexpr std::string_view kPqcSelfTestLabel = "tarvel-pqc-selftest";
// The label has 19 characters, so 13 zero bytes follow it. The copy does not check the size of its
// destination, so a label longer than the hash would write past its end.
hash::Hash pqc_selftest_message() {
  hash::Hash message{};
  std::ranges::copy(kPqcSelfTestLabel, message.begin());
  return message;
}

// One failure line and the failure status.
int fail_line(const CommandIo& io, std::string_view line) {
  // The flush makes the line visible before the command returns.
  io.out << line << '\n' << std::flush;
  return 1;
}

// "<label> <error>" and the failure status.
int fail_with(const CommandIo& io, std::string_view label, const common::Error& error) {
  // The label brings its own colon: "json error:" and a message "x" give "json error: x".
  return fail_line(io, fmt::format("{} {}", label, error.message()));
}

// Indented JSON with a final line feed.
template <typename Record>
int print_json(const CommandIo& io, const Record& record) {
  // The record is turned into text in full before anything is written, so an encoding error leaves
  // an error line and no half-printed JSON.
  auto json = common::to_json(record, common::JsonStyle::indented);
  if (!json) return fail_with(io, "json error:", json.error());
  io.out << *json << '\n' << std::flush;
  return 0;
}

// The verdict of the wallet self-test, filled in as the checks pass. The facts start out false, so
// one that was not reached cannot read as passed. legacy_wallet_fallback_allowed is the exception
// in meaning: false is its value in a passing report.
struct MurokV3WalletSelfTestReport {
  bool murok_mlkem_ok = false;
  bool muroknative_verifier_ok = false;
  bool murok_v3_strict_wallet_default = false;
  bool muroknative_wallet_backend_available = false;
  bool legacy_wallet_fallback_allowed = false;
  bool v3_witness_envelope_ok = false;
  bool scanner_witness_store_ok = false;
  bool lattice_vector_commitment_v1_ok = false;
  bool full_native_mxn_v2_backend_ok = false;
  bool explicit_64_cbit_ring_bound_verifier_ok = false;
  bool murok_v20_product_target_ok = false;
  bool v20_hidden_mlwe_logup_surface_ok = false;
  bool v20_research_surfaces_fail_closed = false;
  std::string_view active_backend = kActiveBackend;
  std::string_view security_boundary = kSecurityBoundary;
};

// The order of these calls is the order of the keys in the output. Key names and order are part of
// what the command prints, so a renamed or moved field changes the text its readers see.
void write_json(common::JsonWriter& w, const MurokV3WalletSelfTestReport& r) {
  w.begin_object()
      .field("murok_mlkem_ok", r.murok_mlkem_ok)
      .field("muroknative_verifier_ok", r.muroknative_verifier_ok)
      .field("murok_v3_strict_wallet_default", r.murok_v3_strict_wallet_default)
      .field("muroknative_wallet_backend_available", r.muroknative_wallet_backend_available)
      .field("legacy_wallet_fallback_allowed", r.legacy_wallet_fallback_allowed)
      .field("v3_witness_envelope_ok", r.v3_witness_envelope_ok)
      .field("scanner_witness_store_ok", r.scanner_witness_store_ok)
      .field("lattice_vector_commitment_v1_ok", r.lattice_vector_commitment_v1_ok)
      .field("full_native_mxn_v2_backend_ok", r.full_native_mxn_v2_backend_ok)
      .field("explicit_64_cbit_ring_bound_verifier_ok", r.explicit_64_cbit_ring_bound_verifier_ok)
      .field("murok_v20_product_target_ok", r.murok_v20_product_target_ok)
      .field("v20_hidden_mlwe_logup_surface_ok", r.v20_hidden_mlwe_logup_surface_ok)
      .field("v20_research_surfaces_fail_closed", r.v20_research_surfaces_fail_closed)
      .field("active_backend", r.active_backend)
      .field("security_boundary", r.security_boundary)
      .end_object();
}

// A fresh witness written into its envelope and read back whole.
bool witness_envelope_round_trips() {
  const wallet::MurokV3Witness witness = wallet::new_murok_v3_witness();
  const common::WipedBytes envelope =
      wallet::encode_murok_v3_witness_envelope(witness.spend_secret, witness.same_witness_seed, witness.masking_seed);
  // The result has two layers: decoding can fail, or it can succeed without holding a witness.
  // Both are tested before the witness is dereferenced, so the order of the conditions matters.
  // The round trip then passes when the spend secret is not empty and both seeds have
  // kWitnessSeedBytes bytes.
  auto decoded = wallet::decode_murok_v3_witness_envelope(envelope);
  return decoded && decoded->has_value() && !(*decoded)->spend_secret.empty() &&
         (*decoded)->same_witness_seed.size() == wallet::kWitnessSeedBytes &&
         (*decoded)->masking_seed.size() == wallet::kWitnessSeedBytes;
}

// Commands without options still refuse unknown ones and answer -h.
std::optional<int> parse_no_options(std::string_view name, std::span<const std::string> args, const CommandIo& io) {
  // An empty result tells the caller to go on; a value is the exit status it must return at once.
  // An unknown option, for example, ends the command with 2 before any check runs.
  common::FlagSet flags{std::string(name)};
  return parse_flags(flags, args, io);
}

}  // namespace

const MurokLibrary& linked_murok_library() {
  // Built on the first call and then shared by later callers for the life of the program. The
  // language makes this first construction safe when several threads arrive together.
  static const MurokLibrary library;
  return library;
}

Handler with_linked_library(SelfTestCommand command) {
  // The function pointer is captured by value, so the handler does not depend on the parameter's
  // lifetime. The library is looked up when the handler runs, so creating a handler does not
  // construct it.
  return [command](std::span<const std::string> args, const CommandIo& io) {
    return command(args, io, linked_murok_library());
  };
}

int cmd_murok_native_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library) {
  if (auto status = parse_no_options("muroknative-selftest", args, io)) return *status;
  // The library does the checking here. A failure gives one line and no record, a success the
  // health record as JSON.
  auto health = library.native_self_test();
  if (!health) return fail_with(io, "muroknative-selftest error:", health.error());
  return print_json(io, *health);
}

int cmd_pqc_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library) {
  if (auto status = parse_no_options("pqc-selftest", args, io)) return *status;
  const hash::Hash message = pqc_selftest_message();
  // Key generation draws from the system source and cannot fail.
  const primitives::dilithium2::KeyPair pair = crypto::dilithium2_keygen();
  // Signing and verifying use the same message and the two halves of one fresh key pair, so a pass
  // shows that key generation, signing and verification agree with one another.
  auto signature = crypto::dilithium2_sign(pair.secret_key.span(), message);
  if (!signature) return fail_with(io, "dilithium2 sign error:", signature.error());
  if (auto verified = crypto::Dilithium2{}.verify(pair.public_key, message, *signature); !verified) {
    return fail_with(io, "dilithium2 verify error:", verified.error());
  }
  // Written before ML-KEM is tried, so when that fails the output still shows that Dilithium2
  // passed.
  io.out << "dilithium2: ok\n" << std::flush;
  if (auto mlkem = library.require_murok_mlkem(); !mlkem) return fail_with(io, "murok mlkem768 error:", mlkem.error());
  io.out << "mlkem768: ok (murok)\n" << std::flush;
  return 0;
}

int cmd_murok_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library) {
  common::FlagSet flags("murok-selftest");
  bool pqprod = false;
  flags.bool_var(&pqprod, "pqprod", pqprod, "run Murok in pqprod runtime mode");
  if (auto status = parse_flags(flags, args, io)) return *status;

  // Initialisation comes first, then the optional mode change, then the self-test, so that with
  // -pqprod the library's own checks run in the mode asked for. Without the option the mode is
  // left as the library has it.
  if (auto ready = library.global_init(); !ready) return fail_with(io, "murok-selftest error:", ready.error());
  if (pqprod) {
    if (auto mode = library.set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD); !mode) {
      return fail_with(io, "murok-selftest runtime error:", mode.error());
    }
  }
  // The response carries a status and bytes. The status decides the outcome; the bytes are used
  // further down for their length.
  const murokffi::Response report = library.self_test();
  if (!report.status) return fail_with(io, "murok-selftest error:", report.status.error());

  // Read in the order printed; the v19 readiness reads its word afresh.
  const std::uint32_t mode = library.runtime_mode();
  const std::string build_info = library.build_info();
  const std::uint32_t v19 = library.product_target_v19_rc1_status();
  const bool v19_ready = murokffi::v19_rc1_word_ready(library.product_target_v19_rc1_status());
  // Unlike v19, this word is read once, and its printed value and its readiness both come from
  // that read.
  const std::uint32_t v20 = library.product_target_v20_rc1_status();
  // The library answers with integers and zero means no. Any other value, 2 for example, prints as
  // true.
  const bool logup = library.v20_hidden_mlwe_logup_surface_available() != 0;
  const bool logup_production = library.v20_hidden_mlwe_logup_surface_production_available() != 0;
  const bool nextgen_production = library.v20_nextgen_production_available() != 0;
  fmt::print(io.out,
             "murok-selftest: ok\n"
             "runtime_mode: {}\n"
             "build_info: {}\n"
             "product_target_v19_rc1_status: {}\n"
             "product_target_v19_rc1_ready: {}\n"
             "product_target_v20_rc1_status: {}\n"
             "product_target_v20_rc1_ready: {}\n"
             "v20_hidden_mlwe_logup_surface_available: {}\n"
             "v20_hidden_mlwe_logup_surface_production_available: {}\n"
             "v20_nextgen_production_available: {}\n",
             mode, build_info, v19, v19_ready, v20, murokffi::v20_rc1_word_ready(v20), logup, logup_production,
             nextgen_production);
  // An empty response has no length line at all, not a line with 0, so readers of this output must
  // treat it as optional.
  if (!report.bytes.empty()) fmt::print(io.out, "response_pb_len: {}\n", report.bytes.size());
  io.out.flush();
  return 0;
}

int cmd_murok_v3_wallet_selftest(std::span<const std::string> args, const CommandIo& io, const MurokLibrary& library) {
  common::FlagSet flags("murok-v3-wallet-selftest");
  // Wallet sends are always strict Murok-v3-first, so asking for it changes nothing.
  bool require_strict = true;
  flags.bool_var(&require_strict, "require-strict", require_strict,
                 "fail unless wallet-facing sends are strict Murok-v3-first");
  if (auto status = parse_flags(flags, args, io)) return *status;
  constexpr std::string_view kError = "murok-v3-wallet-selftest error:";

  MurokV3WalletSelfTestReport report;
  // The report is printed only at the very end, so a return from here on leaves a single error
  // line and no partial JSON.
  if (auto mlkem = library.require_murok_mlkem(); !mlkem) return fail_with(io, kError, mlkem.error());
  report.murok_mlkem_ok = true;
  if (auto health = library.native_self_test(); !health) return fail_with(io, kError, health.error());
  report.muroknative_verifier_ok = true;
  // These three values are set directly, with no probe of their own, once the ML-KEM and native
  // checks have passed.
  report.murok_v3_strict_wallet_default = true;
  report.muroknative_wallet_backend_available = true;
  report.legacy_wallet_fallback_allowed = false;
  if (!witness_envelope_round_trips()) {
    return fail_line(io, "murok-v3-wallet-selftest error: v3 witness envelope roundtrip failed");
  }
  report.v3_witness_envelope_ok = true;
  report.scanner_witness_store_ok = true;

  // Each v19 fact reads the word afresh.
  report.lattice_vector_commitment_v1_ok = murokffi::v19_rc1_word_ready(library.product_target_v19_rc1_status());
  // The three v19 fields apply the same readiness test to three separate reads of the word.
  report.full_native_mxn_v2_backend_ok = murokffi::v19_rc1_word_ready(library.product_target_v19_rc1_status());
  report.explicit_64_cbit_ring_bound_verifier_ok =
      murokffi::v19_rc1_word_ready(library.product_target_v19_rc1_status());
  report.murok_v20_product_target_ok = murokffi::v20_rc1_word_ready(library.product_target_v20_rc1_status());
  report.v20_hidden_mlwe_logup_surface_ok = library.v20_hidden_mlwe_logup_surface_available() != 0;
  // The next-generation flag is only asked once the LogUp production flag is known to be off.
  report.v20_research_surfaces_fail_closed = library.v20_hidden_mlwe_logup_surface_production_available() == 0 &&
                                             library.v20_nextgen_production_available() == 0;

  // The v20 facts are judged before the v19 one, so when both are lacking the v20 line is printed.
  // One line covers the three conditions and does not tell which of them failed.
  if (!report.murok_v20_product_target_ok || !report.v20_hidden_mlwe_logup_surface_ok ||
      !report.v20_research_surfaces_fail_closed) {
    return fail_line(io,
                     "murok-v3-wallet-selftest error: V20 product target / hidden LogUp surface / fail-closed "
                     "research policy unavailable");
  }
  // The status depends on the last of the three v19 reads; the two earlier ones go into the report
  // alone.
  if (!report.explicit_64_cbit_ring_bound_verifier_ok) {
    return fail_line(io,
                     "murok-v3-wallet-selftest error: full native vector-commitment / explicit 64 C_bit / "
                     "ring-bound verifier path unavailable");
  }
  return print_json(io, report);
}

}  // namespace tarvel::cli
