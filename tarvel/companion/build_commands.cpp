/*
 * Turns the text of one build request into one JSON answer, for a child that orchestrates
 * candidates and for a child that builds a single one. Both paths cut and decode the input in the
 * same way and share the members of a success. The one-shot path hands the request to
 * build_with_candidate_isolation and learns from it which output was spent; the candidate path
 * insists on a named output, calls the builder on its own large-stack thread and adds diagnostics
 * to a failure.
 */
#include "tarvel/companion/build_commands.h"

#include "common/large_stack_thread.h"
#include "common/strings.h"

namespace tarvel::companion {
namespace {

// Members that cannot be serialised become "{}", so the reader still gets one line holding an
// object; the exit status stays as the caller gave it.
ChildAnswer answer(int exit_status, const Answer& members) {
  std::string body = common::to_json(members).value_or("{}");
  body += '\n';
  return {exit_status, std::move(body)};
}

common::Result<ClientTransferRequest> read_request(std::string_view input) {
  auto value = parse_child_input(input);
  if (!value) return std::unexpected(std::move(value.error()));
  ClientTransferRequest request;
  if (auto decoded = decode_client_json(value->text, request); !decoded) return std::unexpected(decoded.error());
  return request;
}

// What both children's successes carry.
void add_signed_members(Answer& members, const BuiltTransfer& built, std::uint64_t spent, std::string_view memo) {
  // The parent reads raw_tx_hex, txid, wtxid, fee and selected_gidx back by these names in
  // produced_transfer, so a renamed key has to change there too.
  members.insert_or_assign("raw_tx_hex", built.raw_tx_hex);
  members.insert_or_assign("txid", built.txid);
  members.insert_or_assign("wtxid", built.wtxid);
  members.insert_or_assign("fee", built.fee);
  members.insert_or_assign("selected_gidx", spent);
  members.insert_or_assign("client_signed", true);
  members.insert_or_assign("client_signer", "tarvel-client-scannerd");
  members.insert_or_assign("secret_storage", "local-loopback-only");
  // The memo was priced, but transfers do not carry one.
  if (!memo.empty()) members.insert_or_assign("memo_dropped", true);
}

}  // namespace

ChildAnswer one_shot_build_child(std::string_view input, const OrchestrationTools& tools) {
  auto request = read_request(input.substr(0, kChildInputCap));
  if (!request) return answer(1, {{"error", request.error().message()}, {"marker", kOneShotMarker}});
  auto built = build_with_candidate_isolation(*request, tools);
  if (!built) {
    return answer(1, {{"error", built.error().message()}, {"marker", kOneShotMarker}, {"no_broadcast", true}});
  }
  Answer members{{"client_key_image_conflict_retry_marker", "TARVEL_CLIENT_KEY_IMAGE_CONFLICT_RETRY_CC=1"},
                 {"build_transfer_subprocess", true},
                 {"build_transfer_subprocess_marker", kOneShotMarker}};
  // The spent output comes from the orchestration's result, since the request may name none and
  // leave the choice to the plan.
  add_signed_members(members, built->built, built->spent_gidx, request->memo);
  return answer(0, members);
}

ChildAnswer candidate_build_child(std::string_view input, const ClientBuildTools& tools) {
  auto request = read_request(input.substr(0, kChildInputCap));
  if (!request) return answer(1, {{"error", request.error().message()}, {"marker", kCandidateMarker}});
  // Checked before the thread starts, because both the failure and the success answer below
  // dereference selected_gidx.
  if (!request->selected_gidx) {
    return answer(1, {{"error", "candidate subprocess requires selected_gidx"}, {"marker", kCandidateMarker}});
  }
  // Empty until the thread's function or the failed start fills it; the double dereferences below
  // rely on one of the two having happened.
  std::optional<std::expected<BuiltTransfer, BuildFailure>> built;
  const std::size_t stack = common::stack_bytes_from_environment(kMinThreadStackVariable.data(), kProverWorkerStackBytes);
  // The lambda works on this function's locals by reference, so the join below must come before
  // they are read or go out of scope.
  auto thread = common::LargeStackThread::start(stack, [&] { built = build_client_transfer(*request, tools); });
  if (!thread) {
    // A thread that cannot start is turned into a build failure, so it takes the same error
    // answer, with diagnostics, as a failed build.
    built = std::unexpected(BuildFailure{thread.error()});
  } else {
    thread->join();
  }
  if (!*built) {
    const common::Error& error = built->error().error;
    Answer members{{"error", error.message()},
                   {"marker", kCandidateMarker},
                   {"no_broadcast", true},
                   {"selected_gidx", *request->selected_gidx}};
    // The error_class among these members is what lets the parent tell a verifier rejection from
    // another failure.
    for (auto& [key, value] : transfer_candidate_diagnostics(error, *request)) members.insert_or_assign(key, value);
    return answer(1, members);
  }
  Answer members{{"build_transfer_candidate_subprocess", true},
                 {"build_transfer_candidate_subprocess_marker", kCandidateMarker}};
  add_signed_members(members, **built, *request->selected_gidx, request->memo);
  return answer(0, members);
}

}  // namespace tarvel::companion
