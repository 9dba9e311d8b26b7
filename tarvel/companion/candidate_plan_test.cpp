// The candidate orchestration with scripted candidate children: the plan's order, how each kind of
// failure moves the run on or ends it, the deadline on an injected clock, and the diagnostics texts.
#include "tarvel/companion/candidate_plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "tarvel/companion/minted_outputs_test_support.h"

namespace tarvel::companion {
namespace {

using testing::kTvl;
using testing::minted;
using testing::placed;
using wallet::OwnedOutput;

// Each output's index is its position plus 100. The lambda subtracts 100 again, so the expected
// lists read as places in the sorted input.
TEST(CandidatePlan, TriesEndsMiddleAndEighthsThenFillsAscending) {
  std::vector<OwnedOutput> sorted(10);
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i].gidx = 100 + i;
  auto positions = [&](std::span<const OwnedOutput> outputs, std::size_t limit) {
    std::vector<std::uint64_t> planned;
    for (const auto& output : select_transfer_candidate_plan(outputs, limit)) planned.push_back(output.gidx - 100);
    return planned;
  };
  // n = 10: 0, 9, 10/2 = 5, 10/4 = 2, 30/4 = 7, 10/8 = 1, 70/8 = 8, then 1 (planned), 2 (planned), 3.
  EXPECT_EQ(positions(sorted, 8), (std::vector<std::uint64_t>{0, 9, 5, 2, 7, 1, 8, 3}));
  // With n = 3 the formula gives 0, 2, 3/2 = 1, 3/4 = 0, 9/4 = 2, 3/8 = 0 and 21/8 = 2. Repeats
  // are dropped, so the plan ends at three entries although the limit allows eight.
  EXPECT_EQ(positions(std::span(sorted).first(3), 8), (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_TRUE(positions(sorted, 0).empty());
  sorted[9].gidx = 100;  // an index already planned is skipped
  // Position 9 now carries the index of position 0, so it is passed over without using up a slot.
  // The three places go to positions 0, 5 and 2, the next ones in trial order.
  EXPECT_EQ(positions(sorted, 3), (std::vector<std::uint64_t>{0, 5, 2}));
}

// The first case holds both the rc=-4 text and a time-out text, which pins the order: the
// verifier's text is matched before the time-out. The last case matches no known text and falls to
// the general class.
TEST(TransferErrorClass, FirstMatchingTextWins) {
  EXPECT_EQ(transfer_error_class(nullptr), "none");
  const struct {
    const char* text;
    const char* error_class;
  } cases[] = {
      {"x verify_transfer_tx failed: rc=-4 timed out", "murok_verify_transfer_tx_rc_minus_4_domain"},
      {"verify_transfer_tx failed: rc=-2", "murok_verify_transfer_tx_failed"},
      {"duplicate murok ring member", "duplicate_murok_ring_member"},
      {"candidate build timed out after 240s", "candidate_timeout"},
      {"prover crashed", "native_crash"},
      {"exit status 0xc00000fd", "native_crash"},
      {"insufficient funds", "candidate_build_error"},
  };
  for (const auto& c : cases) {
    const common::Error error(c.text);
    EXPECT_EQ(transfer_error_class(&error), c.error_class) << c.text;
  }
}

TEST(CandidateDiagnostics, HashPrefixAndSummary) {
  EXPECT_EQ(diag_hash_hex({}), "");
  const std::string abc = "abc";
  // SHA-256("abc") begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(diag_hash_hex(common::as_bytes(abc)), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(candidate_diag_summary(nullptr, true), "");
  // An empty error class counts as no part at all, so the summary is empty text rather than a pair
  // of empty braces.
  const Answer blank{{"error_class", ""}};
  EXPECT_EQ(candidate_diag_summary(&blank, true), "");
  const Answer record{{"error_class", "candidate_build_error"}, {"selected_gidx", 7},
                      {"ring_unique_commitments", 64},         {"ring_duplicate_commitments", 0},
                      {"selected_in_decoy_pool", true},        {"selected_raw_equals_wire_raw", false},
                      {"cr5o_native_transcript_marker", "M"}};
  // A zero count and a false flag still show with their values; being empty or absent is what
  // drops a part.
  EXPECT_EQ(candidate_diag_summary(&record, true),
            "verifier_diag{error_class=candidate_build_error selected_gidx=7 ring_unique_commitments=64 "
            "ring_duplicate_commitments=0 selected_in_decoy_pool=true selected_raw_equals_wire_raw=false "
            "cr5o_native_transcript_marker=M}");
  // The same record with only the flag changed: the two ring counts go, and the other parts keep
  // their order.
  EXPECT_EQ(candidate_diag_summary(&record, false),
            "verifier_diag{error_class=candidate_build_error selected_gidx=7 selected_in_decoy_pool=true "
            "selected_raw_equals_wire_raw=false cr5o_native_transcript_marker=M}");
}

// The fixed wallet's 5 TVL output at indexes 10..17 among 64 distinct ring members: 8 candidates.
ClientTransferRequest eight_candidates() {
  ClientTransferRequest request;
  request.scan.outputs = testing::distinct_ring_members(64, 100);
  // One 5 TVL output is placed at eight indexes, so the candidates hold equal amounts and differ
  // by index. With the 64 members this makes 64 + 8 = 72 records, the ring output count expected
  // in the text of a plan that runs out.
  for (std::uint64_t gidx = 10; gidx < 18; ++gidx) request.scan.outputs.push_back(placed(minted().five, gidx, 2));
  request.scan.mnemonic = common::SecretString(testing::kWalletWords);
  request.scan.total_outs = 1000;
  request.to_address = minted().foreign_address;
  request.amount = kTvl;
  return request;
}

// Stands in for the candidate children: the runner made by tools() notes the selected index, then
// asks `outcome` for the answer. The runner captures `this`, so a Script must stay where it is and
// outlive the tools taken from it.
struct Script {
  std::vector<std::uint64_t> started{};  // the selected index of each child, in order
  std::function<CandidateRun(std::size_t)> outcome;

  OrchestrationTools tools() {
    OrchestrationTools tools;
    tools.run_candidate = [this](const ClientTransferRequest& request) {
      // A request without a selected index is noted as the largest 64-bit value. No expected list
      // holds that value, so a missing pin shows up as a failed comparison.
      started.push_back(request.selected_gidx.value_or(~std::uint64_t{0}));
      // The index was pushed just before, so `outcome` gets a count from zero: 0 for the first
      // child, 1 for the second.
      return outcome(started.size() - 1);
    };
    return tools;
  }
};

// The answer of a child that ended by itself with a refusal. The class stays the general one
// whatever the text says, so a verifier rejection made with this helper can be told apart only by
// its error text.
CandidateRun rejected(std::string error) {
  return {.record = {{"error", std::move(error)}, {"error_class", "candidate_build_error"}},
          .errors = "",
          .run_error = common::Error("exit status 1")};
}

// Success gives "built", so a test that expects a failure text fails on the comparison instead of
// reading an error that is not there.
std::string error_of(const common::Result<OrchestratedTransfer>& result) {
  return result ? "built" : result.error().message();
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Plain rejections do not end the run early; it goes on until six children have been used.
TEST(CandidateOrchestration, PlanRunsOutAfterSixRejections) {
  Script script{.outcome = [](std::size_t) { return rejected("insufficient funds"); }};
  const std::string error = error_of(build_with_candidate_isolation(eight_candidates(), script.tools()));
  // Eight sorted indexes from 10 give positions 0, 7, 8/2 = 4, 8/4 = 2, 24/4 = 6 and 8/8 = 1,
  // hence 10, 17, 14, 12, 16, 11. The last two planned candidates get no child, because six is the
  // limit.
  EXPECT_EQ(script.started, (std::vector<std::uint64_t>{10, 17, 14, 12, 16, 11}));
  EXPECT_TRUE(error.starts_with("buildfix14cr5m no production candidate produced raw_tx_hex: attempted=8 cap=8 "
                                "candidates=8 proof_spendable=8 decrypted=8 canonical_ring_outputs=72 crashes=0 "
                                "rejects=6 verifier_rejects=0"))
      << error;
  // `last` names the sixth child's index, 11. The split adds up all eight outputs: 8 × 5 TVL at
  // 100000000 units per TVL is 4000000000.
  EXPECT_TRUE(has(error, " last=candidate_gidx=11 rejected: insufficient funds; verifier_diag{error_class="
                         "candidate_build_error} last_verifier_diag=verifier_diag{error_class=candidate_build_error}; "
                         "transfer_balance_split: transferable=4000000000 total_decrypted=4000000000 "
                         "legacy_or_noncanonical=0;"))
      << error;
}

// These children leave an empty record, a signal as run error and a fatal text on standard error,
// which counts as a crash and not as a rejection. The fourth child in plan order has index 12.
TEST(CandidateOrchestration, FourthCrashEndsTheRun) {
  Script script{.outcome = [](std::size_t) {
    return CandidateRun{.record = {}, .errors = "fatal error: unexpected signal SIGSEGV\nrip 0x1\n",
                        .run_error = common::Error("signal: segmentation fault")};
  }};
  const std::string error = error_of(build_with_candidate_isolation(eight_candidates(), script.tools()));
  EXPECT_EQ(script.started.size(), 4u);
  EXPECT_TRUE(has(error, "crashed during production candidate: early_abort=true attempted=4 ")) << error;
  EXPECT_TRUE(has(error, " crashes=4 rejects=0 ")) << error;
  // The two lines of standard error are joined by " | ", which keeps the failure text on one line.
  EXPECT_TRUE(has(error, "last=candidate_gidx=12 production native_prover_crashed: fatal error: unexpected signal "
                         "SIGSEGV | rip 0x1 "))
      << error;
}

// Both endings leave planned candidates untried, unlike a plain rejection, after which the next
// child starts.
TEST(CandidateOrchestration, TimeOutAndVerifierRejectionEndTheRunAtOnce) {
  Script timeout{.outcome = [](std::size_t k) {
    // The plain rejection first shows that earlier counts survive into the time-out's text:
    // attempted=2, rejects=1 and production_timeouts=1, with the second planned index, 17, as the
    // last.
    if (k == 0) return rejected("first refused");
    CandidateRun run;
    run.record = {{"timed_out", true}, {"error", "candidate build timed out after 240s (production mode)"}};
    run.run_error = common::Error("signal: killed");
    return run;
  }};
  const std::string timed_out = error_of(build_with_candidate_isolation(eight_candidates(), timeout.tools()));
  EXPECT_EQ(timeout.started.size(), 2u);
  EXPECT_TRUE(has(timed_out, "exceeded candidate production timeout; attempted=2 ")) << timed_out;
  EXPECT_TRUE(has(timed_out, " rejects=1 verifier_rejects=0 diagnostic_timeouts=0 production_timeouts=1 "
                             "last=candidate_gidx=17 production timed out after 240s "))
      << timed_out;

  // The record carries the same general class as any other rejection here, so the text alone makes
  // this one final after a single child.
  Script verifier{.outcome = [](std::size_t) { return rejected("murok verify_transfer_tx failed: rc=-4"); }};
  const std::string refused = error_of(build_with_candidate_isolation(eight_candidates(), verifier.tools()));
  EXPECT_EQ(verifier.started.size(), 1u);
  EXPECT_TRUE(refused.starts_with("buildfix14cr5o verifier rejected candidate")) << refused;
  EXPECT_TRUE(has(refused, " rejects=1 verifier_rejects=1 production_timeouts=0 last=candidate_gidx=10 "
                           "verifier_rejected: murok verify_transfer_tx failed: rc=-4; verifier_diag{"))
      << refused;
}

// The deadline is looked at between children. The first child moves the clock to 856 s, past the
// 855 s limit; its answer is still taken, but no second child starts.
TEST(CandidateOrchestration, NoChildStartsAfterTheDeadline) {
  common::FakeClock clock;
  Script script{.outcome = [&](std::size_t) {
    clock.advance(kCandidateDeadline + std::chrono::seconds(1));  // the first child outlives the deadline
    return rejected("refused");
  }};
  OrchestrationTools tools = script.tools();
  // The orchestration and the scripted child must share this clock, or the advance would go unseen
  // and the run would go on to the next candidate.
  tools.clock = &clock;
  const std::string error = error_of(build_with_candidate_isolation(eight_candidates(), tools));
  EXPECT_EQ(script.started.size(), 1u);
  EXPECT_TRUE(error.starts_with("buildfix14cr5m transfer orchestration stopped before outer watchdog: attempted=1 "))
      << error;
}

// A rejection followed by a signed answer: the run returns the second child's transaction, and the
// earlier failure leaves no trace in the result.
TEST(CandidateOrchestration, FirstSignedCandidateIsTheAnswer) {
  Script script{.outcome = [](std::size_t k) {
    if (k == 0) return rejected("refused");
    return CandidateRun{.record = {{"raw_tx_hex", "abcd"}, {"txid", "11"}, {"fee", 77}, {"selected_gidx", 17}},
                        .errors = "",
                        .run_error = std::nullopt};
  }};
  auto built = build_with_candidate_isolation(eight_candidates(), script.tools());
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->built.raw_tx_hex, "abcd");
  EXPECT_EQ(built->built.txid, "11");
  // The scripted record has no wtxid, and a missing one reads as empty text without failing the
  // build.
  EXPECT_EQ(built->built.wtxid, "");
  EXPECT_EQ(built->built.fee, 77u);
  EXPECT_EQ(built->spent_gidx, 17u);
}

// What a candidate child reads is the request it was given, member for member.
TEST(CandidateRequest, ReadsBackAsTheSameRequest) {
  ClientTransferRequest request = eight_candidates();
  // Three records keep the text short while leaving outputs[2] valid for the comparison below.
  request.scan.outputs.resize(3);
  request.scan.network = "testnet";
  request.scan.wallet_id = "w";
  request.scan.tip_height = 9;
  request.from_address = "from";
  // The quotation mark inside the memo makes the writer escape it and the reader undo that.
  request.memo = "m\"emo";
  request.fee_mode = "auto";
  request.fee_safety = 1.5;
  request.max_auto_fee = 123;
  request.quote = common::RawJson{R"({"a":[1,2]})"};
  request.idempotency_key = "k";
  // Index 0 is a real pin and must not be read back as "no index selected", so the optional itself
  // is compared below.
  request.selected_gidx = 0;
  request.excluded_gidxs = {4, 5};
  const std::string written = transfer_request_json(request);
  ClientTransferRequest read;
  ASSERT_TRUE(decode_client_json(written, read));
  EXPECT_EQ(transfer_request_json(read), written);
  // Equal texts alone would not notice a member that the writer leaves out both times, so some
  // members are also compared with the original request.
  EXPECT_EQ(read.scan.mnemonic.view(), request.scan.mnemonic.view());
  EXPECT_EQ(read.selected_gidx, std::optional<std::uint64_t>(0));
  EXPECT_EQ(read.scan.outputs[2].ecdh_info, request.scan.outputs[2].ecdh_info);
  EXPECT_EQ(read.quote.text, request.quote.text);
}

TEST(CandidateOrchestration, ChecksBeforeThePlan) {
  Script script{.outcome = [](std::size_t) { return rejected("never"); }};
  ClientTransferRequest excluded = eight_candidates();
  // Nine entries, but 17 is named twice; the text reports 8, so distinct indexes are counted.
  excluded.excluded_gidxs = {10, 11, 12, 13, 14, 15, 16, 17, 17};
  EXPECT_EQ(error_of(build_with_candidate_isolation(excluded, script.tools())),
            "buildfix14cc all proof-spendable outputs are excluded after key-image conflict retries: "
            "excluded_gidxs=8; refresh wallet scan after confirmed spend");
  ClientTransferRequest too_much = eight_candidates();
  // The eight outputs hold 40 TVL together, yet none holds more than 5. A transfer spends one
  // output, so 6 TVL is refused.
  too_much.amount = 6 * kTvl;
  EXPECT_TRUE(error_of(build_with_candidate_isolation(too_much, script.tools()))
                  .starts_with("insufficient single proof-spendable output: need="));
  // Both refusals come before the plan, so neither request started a child.
  EXPECT_TRUE(script.started.empty());
}

}  // namespace
}  // namespace tarvel::companion
