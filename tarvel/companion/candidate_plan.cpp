/*
 * Chooses which owned output pays for a transfer and tries the choices one after another, by
 * default each in its own child process, until one gives a signed transaction. Requests that
 * already name an output skip the choice and are built directly. Otherwise the wallet is scanned,
 * filtered, priced and ordered into a plan, quick diagnostics are taken, and the candidates run
 * under a common deadline. One Counters value passes through these steps and supplies the figures
 * in the final error texts. Children answer in JSON, which is read by member name to find a
 * transaction or to classify the failure.
 */
#include "tarvel/companion/candidate_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/companion/build_adapters.h"
#include "tarvel/companion/output_hygiene.h"
#include "tarvel/companion/output_records.h"
#include "tarvel/companion/output_scan.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::companion {
namespace {

namespace json_view = common::json_view;
using wallet::OwnedOutput;

constexpr std::size_t kCrashLimit = kHardCrashAbortThreshold;

// A member of `record` as its JSON value, when present.
std::optional<std::string> member_json(const Answer& record, std::string_view key) {
  // A value that cannot be serialised reads as "null", which then fails the string, number and
  // boolean checks of the readers below and so counts as absent.
  const auto found = record.find(key);
  if (found == record.end()) return std::nullopt;
  return common::to_json(found->second).value_or("null");
}

// Going through the JSON text lets a member be judged by its JSON kind, whatever type it was
// stored as. A number or boolean gives nothing. The text is copied out because raw and scratch end
// with the call.
std::optional<std::string> text_member(const Answer& record, std::string_view key) {
  const auto raw = member_json(record, key);
  if (!raw) return std::nullopt;
  auto value = json_view::parse(*raw);
  if (!value || value->kind != json_view::Kind::string) return std::nullopt;
  std::string scratch;
  return std::string(json_view::string_view_of(*value, scratch));
}

// Empty text counts as absent, so a child answering "raw_tx_hex": "" is not taken to have produced
// a transaction.
std::optional<std::string> nonempty_text(const Answer& record, std::string_view key) {
  auto text = text_member(record, key);
  return text && !text->empty() ? text : std::nullopt;
}

// The member's JSON text when it is of `kind`.
std::optional<std::string> raw_of_kind(const Answer& record, std::string_view key, json_view::Kind kind) {
  auto raw = member_json(record, key);
  if (!raw) return std::nullopt;
  auto value = json_view::parse(*raw);
  if (!value || value->kind != kind) return std::nullopt;
  return raw;
}

// Gives nothing for a missing member, another kind, or a number that does not decode into 64
// unsigned bits, so callers can supply their own fallback with value_or.
std::optional<std::uint64_t> unsigned_member(const Answer& record, std::string_view key) {
  auto raw = raw_of_kind(record, key, json_view::Kind::number);
  if (!raw) return std::nullopt;
  std::uint64_t number = 0;
  if (!json_view::decode(json_view::Value{json_view::Kind::number, *raw}, number)) return std::nullopt;
  return number;
}

// Figures of one orchestration. plan_candidates fills the wallet's counts and sums, the candidate
// loop the attempts, crashes and rejects; a crash or a timeout is not counted as a reject. The two
// texts describe the latest candidate, not a history.
struct Counters {
  std::size_t attempted = 0;
  std::size_t candidates = 0;
  std::size_t proof_spendable = 0;
  std::size_t decrypted = 0;
  std::size_t canonical_ring_outputs = 0;
  std::size_t crashes = 0;
  std::size_t rejects = 0;
  std::string last;
  std::string last_verifier_diag;
  std::uint64_t transferable = 0;
  std::uint64_t total_decrypted = 0;
};

std::string balance_split(const Counters& c) {
  return fmt::format("transfer_balance_split: transferable={} total_decrypted={} legacy_or_noncanonical={}",
                     c.transferable, c.total_decrypted, excess_over(c.total_decrypted, c.transferable));
}

// Used when the plan or the production cap runs out. Verifier rejections and timeouts are written
// as a fixed 0 because the first of either ends the orchestration with its own error. The
// attempted figure is the plan's length here, not c.attempted.
common::Error exhausted_error(const Counters& c, std::size_t plan_length) {
  return common::Error(fmt::format(
      "buildfix14cr5m no production candidate produced raw_tx_hex: attempted={} cap={} candidates={} "
      "proof_spendable={} decrypted={} canonical_ring_outputs={} crashes={} rejects={} verifier_rejects=0 "
      "diagnostic_timeouts=0 production_timeouts=0 last={} last_verifier_diag={}; {}; "
      "next_safe_step=inspect_native_verifier_or_prover_payload_not_increase_candidate_cap; "
      "marker=TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1",
      plan_length, kCandidateAttemptCap, c.candidates, c.proof_spendable, c.decrypted, c.canonical_ring_outputs,
      c.crashes, c.rejects, c.last, c.last_verifier_diag, balance_split(c)));
}

// The zeros are fixed for the same reason as in exhausted_error: a timeout or verifier rejection
// would have returned before the deadline was looked at again.
common::Error deadline_error(const Counters& c) {
  return common::Error(fmt::format(
      "buildfix14cr5m transfer orchestration stopped before outer watchdog: attempted={} cap={} production_cap={} "
      "candidates={} proof_spendable={} decrypted={} canonical_ring_outputs={} crashes={} rejects={} "
      "verifier_rejects=0 diagnostic_timeouts=0 production_timeouts=0 last={} last_verifier_diag={}; {}; "
      "next_safe_step=inspect_returned_diagnostics_not_increase_outer_watchdog; "
      "marker=TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1",
      c.attempted, kCandidateAttemptCap, kProductionCandidateCap, c.candidates, c.proof_spendable, c.decrypted,
      c.canonical_ring_outputs, c.crashes, c.rejects, c.last, c.last_verifier_diag, balance_split(c)));
}

common::Error crash_error(const Counters& c) {
  return common::Error(fmt::format(
      "buildfix14cr5m native transfer prover crashed during production candidate: early_abort=true attempted={} "
      "cap={} production_cap={} candidates={} proof_spendable={} decrypted={} canonical_ring_outputs={} crashes={} "
      "rejects={} verifier_rejects=0 production_timeouts=0 last={} last_verifier_diag={}; {}; no_broadcast=true; "
      "marker=TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1",
      c.attempted, kCandidateAttemptCap, kProductionCandidateCap, c.candidates, c.proof_spendable, c.decrypted,
      c.canonical_ring_outputs, c.crashes, c.rejects, c.last, c.last_verifier_diag, balance_split(c)));
}

// The single production timeout is fixed in the text, as the first one stops the loop.
common::Error timeout_error(const Counters& c) {
  return common::Error(fmt::format(
      "buildfix14cr5m native transfer prover exceeded candidate production timeout; attempted={} cap={} "
      "diagnostic_cap={} production_cap={} candidates={} proof_spendable={} decrypted={} canonical_ring_outputs={} "
      "crashes={} rejects={} verifier_rejects=0 diagnostic_timeouts=0 production_timeouts=1 last={} "
      "last_verifier_diag={}; {}; root_cause=native_prover_too_slow_or_stuck_before_raw_tx; "
      "next_safe_step=profile_or_optimize_native_prover_not_raise_candidate_cap; no_broadcast=true; "
      "marker=TARVEL_TRANSFER_TIMEOUT_ARCHITECTURE_CR5M=1",
      c.attempted, kCandidateAttemptCap, kDiagnosticCandidateCap, kProductionCandidateCap, c.candidates,
      c.proof_spendable, c.decrypted, c.canonical_ring_outputs, c.crashes, c.rejects, c.last, c.last_verifier_diag,
      balance_split(c)));
}

// The rejects figure already includes this rejection, since account_failed_candidate counts it
// before building the error.
common::Error verifier_error(const Counters& c) {
  return common::Error(fmt::format(
      "buildfix14cr5o verifier rejected candidate after native proof transcript alignment diagnostics: "
      "attempted={} cap={} diagnostic_cap={} production_cap={} candidates={} proof_spendable={} decrypted={} "
      "canonical_ring_outputs={} crashes={} rejects={} verifier_rejects=1 production_timeouts=0 last={} "
      "last_verifier_diag={}; {}; "
      "next_safe_step=inspect_cr5o_public_input_hash_or_native_domain_if_rc_minus_4_persists; no_broadcast=true; "
      "marker=TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1",
      c.attempted, kCandidateAttemptCap, kDiagnosticCandidateCap, kProductionCandidateCap, c.candidates,
      c.proof_spendable, c.decrypted, c.canonical_ring_outputs, c.crashes, c.rejects, c.last, c.last_verifier_diag,
      balance_split(c)));
}

std::string with_summary(std::string text, const std::string& summary) {
  if (!summary.empty()) text += "; " + summary;
  return text;
}

// Copies the whole request, mnemonic included, and names the output in the copy. The candidate
// child refuses a request without selected_gidx, while the original must stay free of it for the
// next candidate.
ClientTransferRequest candidate_request(const ClientTransferRequest& request, std::uint64_t gidx) {
  ClientTransferRequest candidate = request;
  candidate.selected_gidx = gidx;
  return candidate;
}

}  // namespace

// Spreads a limited number of tries over the sorted outputs instead of taking neighbours. For 16
// outputs the order is positions 0, 15, 8, 4, 12, 2, 14, then 1, 3, 5 and so on; a limit of 4
// keeps 0, 15, 8 and 4. An empty input or a zero limit gives an empty plan, which also keeps n - 1
// from wrapping.
std::vector<OwnedOutput> select_transfer_candidate_plan(std::span<const OwnedOutput> sorted, std::size_t limit) {
  const std::size_t n = sorted.size();
  std::vector<OwnedOutput> plan;
  if (limit < 1 || n == 0) return plan;
  limit = std::min(limit, n);
  std::set<std::uint64_t> planned;
  auto take = [&](std::size_t position) {
    // Repeats are dropped by gidx, which matters for short inputs: with 3 outputs the seven
    // positions are 0, 2, 1, 0, 2, 0, 2 and the plan becomes 0, 2, 1.
    if (plan.size() < limit && planned.insert(sorted[position].gidx).second) plan.push_back(sorted[position]);
  };
  for (std::size_t position : {std::size_t{0}, n - 1, n / 2, n / 4, 3 * n / 4, n / 8, 7 * n / 8}) take(position);
  // Fills the remaining places in order. Position 0 can be left out because the list above starts
  // with it and the limit is at least 1 here.
  for (std::size_t position = 1; position < n && plan.size() < limit; ++position) take(position);
  return plan;
}

// Classifies an error by phrases in its message, so rewording those messages changes the class.
// The first match wins. candidate_verifier_reject looks for "verify_transfer_tx" in the returned
// name, so both verifier classes have to keep that part.
std::string_view transfer_error_class(const common::Error* error) {
  if (error == nullptr) return "none";
  const std::string& text = error->message();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // Must come before the general phrase, which a message with this return code contains as well.
  if (has("verify_transfer_tx failed: rc=-4")) return "murok_verify_transfer_tx_rc_minus_4_domain";
  if (has("verify_transfer_tx failed")) return "murok_verify_transfer_tx_failed";
  if (has("duplicate murok ring member")) return "duplicate_murok_ring_member";
  if (has("timed out")) return "candidate_timeout";
  if (has("crash") || has("0xc00000fd")) return "native_crash";
  return "candidate_build_error";
}

// Shortens the SHA-256 digest to its first 12 bytes, 24 hex digits, enough to compare values in a
// diagnostic without printing them. Empty input gives empty text, which candidate_diag_summary
// then leaves out.
std::string diag_hash_hex(common::ByteSpan bytes) {
  if (bytes.empty()) return {};
  const auto digest = primitives::sha256(bytes);
  return common::to_hex(common::ByteSpan(digest.data(), 12));
}

// Gathers facts in stages without running the prover: first from the public records, then from a
// wallet scan, last from a commitment derived again from the output's secrets. When a stage cannot
// go on, the members so far are returned, so a missing member tells how far it got. It never
// replaces the error it is given.
Answer transfer_candidate_diagnostics(const common::Error& error, const ClientTransferRequest& request) {
  const auto& records = request.scan.outputs;
  Answer record{
      {"verifier_rc_diagnostics", true},
      {"verifier_rc_diagnostics_marker", "TARVEL_TRANSFER_VERIFIER_RC_DIAGNOSTICS_CR5L=1"},
      {"candidate_retry_expansion_marker", "TARVEL_TRANSFER_CANDIDATE_RETRY_EXPANSION_CR5L=1"},
      {"error_class", transfer_error_class(&error)},
      {"canonical_ring_outputs", canonical_ring_output_count(records)},
      {"public_output_records", records.size()},
      {"cr5o_version", "buildfix14cr5o-native-proof-transcript-alignment-v1"},
      {"cr5o_version_marker", "TARVEL_BUILDCR5O_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT=1"},
      {"cr5o_native_transcript_marker", "TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1"},
      {"cr5o_public_input_hash_marker", "TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1"},
  };
  const std::optional<std::uint64_t> selected = request.selected_gidx;
  if (selected) record.insert_or_assign("selected_gidx", *selected);

  std::set<std::array<std::uint8_t, 32>> seen;
  std::size_t duplicates = 0;
  bool in_pool = false;
  for (const ClientOutputRecord& output_record : records) {
    if (!output_record_canonical_ring_commitment(output_record)) continue;
    const auto wire = to_wire_output(output_record);
    if (!wire) continue;
    // Counted before the test for the selected output, so the figures cover every canonical record
    // that converts. Commitments A, B, A give 2 unique and 1 duplicate.
    if (!seen.insert(wire->output.commitment).second) ++duplicates;
    if (!selected || output_record.gidx != *selected) continue;
    in_pool = true;
    // Taken from the public record for now; if the wallet scan finds the output proof-spendable,
    // the hash of the wallet's own commitment replaces it below.
    record.insert_or_assign("selected_store_commitment_hash", diag_hash_hex(wire->output.commitment));
    if (auto note = wallet::parse_murok_encrypted_output_note(wire->output.ecdh_info)) {
      record.insert_or_assign("selected_wire_raw_commitment_len", note->raw_commitment.size());
      record.insert_or_assign("selected_wire_raw_commitment_hash", diag_hash_hex(note->raw_commitment));
      record.insert_or_assign("selected_wire_commitment_hash", diag_hash_hex(note->raw_commitment));
    }
  }
  record.insert_or_assign("ring_unique_commitments", seen.size());
  record.insert_or_assign("ring_duplicate_commitments", duplicates);
  // False also when the request names no output, as nothing can then match.
  record.insert_or_assign("selected_in_decoy_pool", in_pool);
  if (!selected) return record;

  auto scan = scan_client_outputs(request.scan, sender_address(request));
  // A failed scan is recorded as a member, because the caller is already reporting another error
  // and still wants the public figures.
  if (!scan) {
    record.insert_or_assign("scan_diagnostic_error", scan.error().message());
    return record;
  }
  record.insert_or_assign("decrypted_outputs", scan->owned.size());
  // Rebinding comes before proof_spendable_outputs so that the filter and the comparisons below
  // see the rebound outputs. The decrypted count is recorded above first, since the vector is
  // moved away here.
  Rebound rebound = rebind_spend_time_wire_commitments(std::move(scan->owned), records);
  record.insert_or_assign("cr5n_spendtime_wire_rebound", rebound.rebound);
  record.insert_or_assign("cr5n_spendtime_wire_mismatch", rebound.mismatched);
  record.insert_or_assign("cr5n_spendtime_wire_rebind_marker", "TARVEL_TRANSFER_SPENDTIME_WIRE_COMMITMENT_REBIND_CR5N=1");
  const std::vector<OwnedOutput> spendable = proof_spendable_outputs(rebound.outputs);
  record.insert_or_assign("proof_spendable_outputs", spendable.size());
  const auto chosen = std::ranges::find(spendable, *selected, &OwnedOutput::gidx);
  // Stopping here, with proof_spendable_outputs present but no selected_amount, means the named
  // output is not among those the filter kept.
  if (chosen == spendable.end()) return record;
  record.insert_or_assign("selected_amount", chosen->amount);
  record.insert_or_assign("selected_height", chosen->height);
  record.insert_or_assign("selected_raw_commitment_len", chosen->murok_raw_commitment.size());
  // Of the spend secret and the two seeds only the length is recorded, because this record goes
  // into the child's answer.
  record.insert_or_assign("selected_spend_secret_len", chosen->murok_spend_secret.size());
  record.insert_or_assign("selected_same_witness_seed_len", chosen->murok_same_witness_seed.size());
  record.insert_or_assign("selected_masking_seed_len", chosen->murok_masking_seed.size());
  record.insert_or_assign("selected_raw_commitment_hash", diag_hash_hex(chosen->murok_raw_commitment));
  record.insert_or_assign("selected_store_commitment_hash", diag_hash_hex(chosen->commitment));
  const auto chain = wire_raw_commitment_by_gidx(records);
  const auto on_chain = chain.find(*selected);
  if (on_chain == chain.end()) return record;
  // Read this with the derived comparison below. False here means the wallet's raw commitment
  // differs from the one in the public records; true here but false below means the wallet's seed
  // and spend secret do not reproduce a commitment that otherwise agrees.
  record.insert_or_assign("selected_raw_equals_wire_raw", chosen->murok_raw_commitment == on_chain->second);
  const auto derived =
      murokffi::derive_membership_commitment_v19(chosen->murok_same_witness_seed, chosen->murok_spend_secret);
  if (!derived.status) return record;
  record.insert_or_assign("selected_derived_equals_wire_raw", derived.bytes == on_chain->second);
  record.insert_or_assign("selected_derived_commitment_hash", diag_hash_hex(derived.bytes));
  return record;
}

// Renders chosen members in a fixed order and drops those missing or of another kind. A record
// with error_class "native_crash" and selected_gidx 7 gives
// "verifier_diag{error_class=native_crash selected_gidx=7}". A null record, or one with none of
// the members, gives empty text. The ring counts are added only for a child's record.
std::string candidate_diag_summary(const Answer* record, bool from_child) {
  if (record == nullptr) return {};
  std::vector<std::string> parts;
  auto text_part = [&](std::string_view key) {
    if (auto text = nonempty_text(*record, key)) parts.push_back(fmt::format("{}={}", key, *text));
  };
  auto raw_part = [&](std::string_view key, json_view::Kind kind) {
    if (auto raw = raw_of_kind(*record, key, kind)) parts.push_back(fmt::format("{}={}", key, *raw));
  };
  text_part("error_class");
  raw_part("selected_gidx", json_view::Kind::number);
  if (from_child) {
    raw_part("ring_unique_commitments", json_view::Kind::number);
    raw_part("ring_duplicate_commitments", json_view::Kind::number);
  }
  raw_part("selected_in_decoy_pool", json_view::Kind::boolean);
  for (std::string_view key : {"selected_raw_commitment_hash", "selected_wire_raw_commitment_hash",
                               "selected_store_commitment_hash"}) {
    text_part(key);
  }
  raw_part("selected_raw_equals_wire_raw", json_view::Kind::boolean);
  raw_part("selected_derived_equals_wire_raw", json_view::Kind::boolean);
  text_part("cr5o_native_transcript_marker");
  text_part("cr5o_public_input_hash_marker");
  if (parts.empty()) return {};
  return fmt::format("verifier_diag{{{}}}", fmt::join(parts, " "));
}

// Either sign is enough: the class the child's diagnostics assigned, or the phrase in its error
// text when no class came with it. A record with neither is not a verifier rejection.
bool candidate_verifier_reject(const Answer& record) {
  const auto error_class = text_member(record, "error_class");
  const auto error = text_member(record, "error");
  return (error_class && error_class->find("verify_transfer_tx") != std::string::npos) ||
         (error && error->find("verify_transfer_tx failed") != std::string::npos);
}

bool candidate_timed_out(const Answer& record) {
  const auto error = text_member(record, "error");
  // An absent or non-boolean timed_out compares unequal to "true", so it falls through to the
  // error text.
  return raw_of_kind(record, "timed_out", json_view::Kind::boolean) == "true" ||
         (error && error->find("timed out") != std::string::npos);
}

// Writes the request in the form read_request decodes in the child, so the field names form a
// contract between the two processes. The text holds the mnemonic in clear, and the caller has to
// wipe it. If writing fails the result is "{}", which names no output and so cannot lead to a
// candidate build.
std::string transfer_request_json(const ClientTransferRequest& request) {
  common::JsonWriter writer;
  writer.begin_object()
      .field("network", request.scan.network)
      .field("wallet_id", request.scan.wallet_id)
      .field("address", request.scan.address)
      .field("mnemonic", request.scan.mnemonic.view())
      .field("outputs", request.scan.outputs)
      .field("total_outs", request.scan.total_outs)
      .field("tip_height", request.scan.tip_height)
      .field("from_address", request.from_address)
      .field("to_address", request.to_address)
      .field("amount", request.amount)
      .field("memo", request.memo)
      .field("fee_mode", request.fee_mode)
      .field("fee_safety", request.fee_safety)
      .field("max_auto_fee", request.max_auto_fee)
      .field("quote", request.quote)
      .field("idempotency_key", request.idempotency_key)
      .field("selected_gidx", request.selected_gidx)
      .field("excluded_gidxs", request.excluded_gidxs)
      .end_object();
  return writer.finish().value_or("{}");
}

CandidateRun run_candidate_subprocess(const BuildChildOptions& options, std::chrono::seconds limit,
                                      const ClientTransferRequest& request) {
  // The time limit is set on a copy, leaving the caller's options as they were.
  BuildChildOptions candidate = options;
  candidate.limits.run = limit;
  common::process::Command command = build_child_command(candidate, kCandidateCommand, transfer_request_json(request));
  const common::process::Outcome outcome = common::process::run_command(command, candidate.limits);
  // The input carries the mnemonic and is wiped once the child is done; run_command still needs it
  // before that.
  common::secure_zero(command.input.data(), command.input.size());
  CandidateRun run{.record = answer_of_child_output(outcome.output), .errors = outcome.errors,
                   .run_error = outcome.error};
  // Set after the child's answer is parsed, so these members win over any of the same name that
  // the child wrote.
  run.record.insert_or_assign("candidate_mode", "production");
  run.record.insert_or_assign("candidate_timeout_seconds", static_cast<std::int64_t>(limit.count()));
  // Overwrites an error the child may have written itself, so that candidate_timed_out recognises
  // the run by both the flag and the text.
  if (outcome.timed_out) {
    run.record.insert_or_assign("error",
                                fmt::format("candidate build timed out after {}s (production mode)", limit.count()));
    run.record.insert_or_assign("timed_out", true);
    run.record.insert_or_assign("timeout_mode", "production");
    run.record.insert_or_assign("marker", "TARVEL_TRANSFER_TIMEOUT_ESCALATION_BW=1");
    run.record.insert_or_assign("cr5m_version_marker", kCr5mVersionMarker);
  }
  return run;
}

namespace {

// The outputs worth a production build, each covering the whole need alone, in the order they are
// tried, and the fee the quote chose them by; `c` gains the wallet's counts. Refusals, in this
// order: no proof-spendable output, all of them excluded, the quote's, the public and canonical ring
// floors, the fee cap, the weight cap, the balance, no single output covering the need.
struct CandidatePlan {
  std::vector<OwnedOutput> outputs;
  // Stands in for the fee when a child's answer does not name one.
  std::uint64_t estimated_fee = 0;
};

common::Result<CandidatePlan> plan_candidates(const ClientTransferRequest& request, Counters& c) {
  auto scan = scan_client_outputs(request.scan, request.scan.address);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // These counts are set before any refusal, since several refusal texts below quote them.
  c.decrypted = scan->owned.size();
  c.total_decrypted = total_amount(scan->owned);
  c.canonical_ring_outputs = canonical_ring_output_count(request.scan.outputs);
  const std::vector<OwnedOutput> proof_spendable = proof_spendable_outputs(scan->owned);
  // A set, so repeated exclusions count once in the refusal below: 5, 5, 9 is reported as 2.
  const std::set<std::uint64_t> excluded(request.excluded_gidxs.begin(), request.excluded_gidxs.end());
  const std::vector<OwnedOutput> spendable = without_excluded(proof_spendable, excluded);
  c.proof_spendable = spendable.size();
  // Needs at least one decrypted output; a wallet in which nothing was decrypted goes on to the
  // fee quote instead of being told that its outputs failed the filter.
  if (c.decrypted > 0 && proof_spendable.empty()) {
    return common::fail(
        "buildfix14by no proof-spendable Murok outputs: decrypted_outputs={}; all candidate outputs failed "
        "crash-safe envelope filter; build children prove on a 512 MiB thread stack",
        c.decrypted);
  }
  // Tells a wallet whose usable outputs were all excluded by the request from one that had none to
  // begin with.
  if (!proof_spendable.empty() && spendable.empty()) {
    return common::fail(
        "buildfix14cc all proof-spendable outputs are excluded after key-image conflict retries: excluded_gidxs={}; "
        "refresh wallet scan after confirmed spend",
        excluded.size());
  }
  auto quote = single_input_fee_quote(spendable, request.amount, request.max_auto_fee, request.memo);
  if (!quote) return std::unexpected(std::move(quote.error()));
  c.transferable = total_amount(spendable);
  if (request.scan.total_outs < kPublicRingFloor) {
    return common::fail("not enough public ring outputs yet: need at least {}, have {}", kPublicRingFloor,
                        request.scan.total_outs);
  }
  if (c.canonical_ring_outputs < kPublicRingFloor) {
    return common::fail(
        "buildfix14by not enough canonical q28 ring decoys: need at least {}, have {}; legacy/noncanonical outputs "
        "remain visible but are excluded from transfer rings",
        kPublicRingFloor, c.canonical_ring_outputs);
  }
  if (quote->exceeds_max_auto_fee) {
    return common::fail("dynamic fee {} exceeds max_auto_fee {}", quote->estimated_fee, request.max_auto_fee);
  }
  // A policy maximum of 0 means that no weight cap applies.
  if (quote->policy_max_vweight != 0 && quote->vweight > quote->policy_max_vweight) {
    const wallet::PolicyVWeight refused{
        .vweight = quote->vweight, .max = quote->policy_max_vweight, .inputs = quote->input_count};
    return std::unexpected(wallet::policy_vweight_too_high(refused, wallet::VWeightWording::with_inputs));
  }
  if (c.transferable < quote->need) {
    return common::fail("insufficient local balance: need={} have={} proof_spendable={} decrypted={}", quote->need,
                        c.transferable, c.proof_spendable, c.decrypted);
  }
  // One output has to pay for everything, so a sufficient total is not enough. With a need of 100
  // and outputs of 60 and 70, the balance check above passes at 130 and the transfer is still
  // refused below.
  std::vector<OwnedOutput> sufficient;
  std::ranges::copy_if(spendable, std::back_inserter(sufficient),
                       [&](const OwnedOutput& output) { return output.amount >= quote->need; });
  if (sufficient.empty()) {
    return common::fail(
        "insufficient single proof-spendable output: need={} proof_spendable_balance={} proof_spendable_outputs={}",
        quote->need, c.transferable, c.proof_spendable);
  }
  // Counts the outputs that cover the need before the attempt cap shortens them, so it can exceed
  // the plan's length.
  c.candidates = sufficient.size();
  // Puts the smallest sufficient output first, where the plan starts, and the largest last, where
  // it goes next. Ties are settled by gidx, so the plan does not depend on the order of the scan.
  std::ranges::stable_sort(sufficient, [](const OwnedOutput& a, const OwnedOutput& b) {
    return std::tie(a.amount, a.gidx) < std::tie(b.amount, b.gidx);
  });
  return CandidatePlan{.outputs = select_transfer_candidate_plan(sufficient, kCandidateAttemptCap),
                       .estimated_fee = quote->estimated_fee};
}

// The first candidates' diagnostics, taken without the prover, name the last of them in `c`.
void note_quick_diagnostics(const ClientTransferRequest& request, std::span<const OwnedOutput> plan, Counters& c) {
  // The minimum is required because span::first must not be asked for more elements than there
  // are. Every pass overwrites both texts, so they stand in for a production result until a
  // candidate replaces them.
  for (const OwnedOutput& candidate : plan.first(std::min(plan.size(), kDiagnosticCandidateCap))) {
    // This placeholder text matches no specific phrase in transfer_error_class, so the summary
    // shows candidate_build_error.
    const Answer diagnostics = transfer_candidate_diagnostics(common::Error("cr5m_quick_diagnostic_no_native_prover"),
                                                              candidate_request(request, candidate.gidx));
    c.last_verifier_diag = candidate_diag_summary(&diagnostics, false);
    c.last = with_summary(fmt::format("candidate_gidx={} quick_diagnostic_no_native_prover", candidate.gidx),
                          c.last_verifier_diag);
  }
}

// The transfer a candidate child produced, when it answered one (the quote's fee where it names none).
std::optional<OrchestratedTransfer> produced_transfer(const CandidateRun& run, std::uint64_t quoted_fee) {
  const auto raw_tx_hex = nonempty_text(run.record, "raw_tx_hex");
  // A run error outweighs whatever the child printed. Apart from that, raw_tx_hex alone decides
  // success; the other members fall back to empty text, the quoted fee or 0.
  if (run.run_error || !raw_tx_hex) return std::nullopt;
  OrchestratedTransfer result;
  result.built.raw_tx_hex = *raw_tx_hex;
  result.built.txid = text_member(run.record, "txid").value_or("");
  result.built.wtxid = text_member(run.record, "wtxid").value_or("");
  result.built.fee = unsigned_member(run.record, "fee").value_or(quoted_fee);
  result.spent_gidx = unsigned_member(run.record, "selected_gidx").value_or(0);
  return result;
}

// Counts a candidate that produced nothing and names it in `c.last`; the error that ends the
// orchestration when it must stop here: the crash limit reached, a timeout, a verifier rejection.
std::optional<common::Error> account_failed_candidate(const CandidateRun& run, std::uint64_t gidx, Counters& c) {
  // The order of the tests matters. A crash is recognised from the child's error output before its
  // record is consulted, and a timeout before a verifier rejection, so a run showing several signs
  // is reported by the first.
  if (is_hard_native_crash(run.errors)) {
    ++c.crashes;
    c.last =
        fmt::format("candidate_gidx={} production native_prover_crashed: {}", gidx, summarize_native_crash(run.errors));
    // The crash is counted and described before this test because crash_error copies both into its
    // text. With a threshold of 2, for instance, the first crash lets the next candidate run and
    // the second ends the orchestration.
    return c.crashes >= kCrashLimit ? std::optional(crash_error(c)) : std::nullopt;
  }
  if (candidate_timed_out(run.record)) {
    c.last = fmt::format("candidate_gidx={} production timed out after {}s", gidx, kCandidateProductionTimeout.count());
    return timeout_error(c);
  }
  const std::string summary = candidate_diag_summary(&run.record, true);
  // Stored before the verifier test, as verifier_error prints it.
  c.last_verifier_diag = summary;
  ++c.rejects;
  const auto error = nonempty_text(run.record, "error");
  if (candidate_verifier_reject(run.record)) {
    c.last = with_summary(error ? fmt::format("candidate_gidx={} verifier_rejected: {}", gidx, *error)
                                : fmt::format("candidate_gidx={} verifier_rejected", gidx),
                          summary);
    return verifier_error(c);
  }
  // The child's own explanation is preferred; the process error is used only when the answer holds
  // no error text.
  if (error) {
    c.last = fmt::format("candidate_gidx={} rejected: {}", gidx, *error);
  } else if (run.run_error) {
    c.last = fmt::format("candidate_gidx={} failed: {}", gidx, run.run_error->message());
  }
  c.last = with_summary(std::move(c.last), summary);
  return std::nullopt;
}

}  // namespace

common::Result<OrchestratedTransfer> build_with_candidate_isolation(const ClientTransferRequest& original,
                                                                    const OrchestrationTools& tools) {
  // A named output is built in this process through tools.build, with no plan, child process or
  // deadline, and the checks below are not applied to it here.
  if (original.selected_gidx) {
    auto built = build_client_transfer(original, tools.build);
    if (!built) return std::unexpected(std::move(built.error().error));
    return OrchestratedTransfer{.built = std::move(*built), .spent_gidx = *original.selected_gidx};
  }
  if (original.amount == 0) return common::fail("amount required");
  // The limit is in bytes, so a memo with multi-byte characters reaches it with fewer characters.
  if (original.memo.size() > kMemoMaxBytes) return common::fail("memo exceeds {} bytes", kMemoMaxBytes);
  ClientTransferRequest request = original;
  // An address of nothing but white space counts as missing. It is filled in before planning,
  // because plan_candidates scans with this field.
  if (common::trim_space(request.scan.address).empty()) request.scan.address = request.from_address;

  Counters c;
  auto planned = plan_candidates(request, c);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const std::vector<OwnedOutput>& plan = planned->outputs;
  // Starts after planning but before the quick diagnostics, so the time they take is charged to
  // the deadline.
  const auto deadline = tools.clock->steady_now() + kCandidateDeadline;
  note_quick_diagnostics(request, plan, c);

  // A run_candidate supplied in the tools replaces the child process; otherwise default options
  // and the production timeout apply.
  const auto run_candidate = tools.run_candidate ? tools.run_candidate : [](const ClientTransferRequest& r) {
    return run_candidate_subprocess(BuildChildOptions{}, kCandidateProductionTimeout, r);
  };
  // The loop has no condition of its own and ends only by returning. With 5 planned outputs and a
  // production cap of 3, it would run positions 0, 1 and 2 and give the exhausted error at 3.
  for (std::size_t k = 0;; ++k) {
    if (k >= std::min(plan.size(), kProductionCandidateCap)) return std::unexpected(exhausted_error(c, plan.size()));
    // Looked at only between candidates: it stops the next one from starting but does not cut
    // short one already running, which is left to the limit in run_candidate.
    if (tools.clock->steady_now() > deadline) {
      c.attempted = k;
      return std::unexpected(deadline_error(c));
    }
    const std::uint64_t gidx = plan[k].gidx;
    const CandidateRun run = run_candidate(candidate_request(request, gidx));
    // Success is tested first, so a run that returned a transaction is accepted whatever its error
    // output says.
    if (auto produced = produced_transfer(run, planned->estimated_fee)) return std::move(*produced);
    // Updated before the failure is accounted for, because the errors built there print it. It
    // becomes 1 after the first run.
    c.attempted = k + 1;
    if (auto stop = account_failed_candidate(run, gidx, c)) return std::unexpected(std::move(*stop));
  }
}

}  // namespace tarvel::companion
