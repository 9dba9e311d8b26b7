/*
 * Turns a proof artifact and its summary into a verdict from the verifier library. Control passes
 * from the set-up through the shape rules to the context and the request; the request is hashed
 * into a cache key, and the library is asked only when that key is not remembered for the current
 * binding. Concurrent callers share the set-up result, the cache and the thread count held by the
 * back end object.
 */
#include "tarvel/state/murokconsensus/backend.h"

#include <string_view>

#include <vector>

#include "common/parallel_scan.h"
#include "common/strconv.h"
#include "primitives/blake3.h"
#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/protocol/muroknative/verify_request.h"

namespace tarvel::murokconsensus {
namespace {

constexpr std::uint32_t kConfigVersion = 1;
constexpr std::uint32_t kConsensusNetworkId = 1;
constexpr std::uint64_t kRequestedRequestLimit = 32 * 1024 * 1024;
constexpr std::string_view kBackendHint = "pqprod";
constexpr std::string_view kSeedALabel = "Tarvel Murok v19-only default CRS seed A v1";
constexpr std::string_view kSeedHLabel = "Tarvel Murok v19-only default CRS seed H v1";
constexpr std::string_view kCrsIdLabel = "Tarvel Murok v19-only default CRS binding v1";

// Separates the cache's keys from every other hash of the same bytes; the keys never leave the process.
constexpr std::string_view kCacheKeyLabel = "tarvel verified artifact v1";

constexpr std::string_view kContextDomain = "tarvel:murok:native-transfer:v19-pure:cr5o";
constexpr std::string_view kAlignmentMarker = "TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1";
constexpr std::string_view kDiagnosticsMarker = "TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1";

Hash32 label_digest(std::string_view label) { return primitives::sha256(common::as_bytes(label)); }

// Fields 1 to 3, shared by both configuration messages.
void write_profile(common::ByteWriter& out) {
  muroknative::write_proto_varint_field(out, 1, kConfigVersion);
  muroknative::write_proto_varint_field(out, 2, kConsensusNetworkId);
  muroknative::write_proto_varint_field(out, 3, kConsensusParameterSet);
}

}  // namespace

// The 19 bytes are three profile fields of 2 bytes each, 8 for the six-character hint with its tag
// and length, and 5 for field 7, whose value 33554432 needs a four-byte varint.
common::Bytes build_murok_consensus_init_config() {
  common::ByteWriter out;
  write_profile(out);
  muroknative::write_proto_bytes_field(out, 4, common::as_bytes(kBackendHint));
  muroknative::write_proto_varint_field(out, 7, kRequestedRequestLimit);
  return out.take();
}

Hash32 default_murok_crs_id() { return label_digest(kCrsIdLabel); }

common::Bytes build_murok_consensus_crs_config(const Hash32& crs_id) {
  common::ByteWriter out;
  write_profile(out);
  muroknative::write_proto_bytes_field(out, 4, label_digest(kSeedALabel));
  muroknative::write_proto_bytes_field(out, 5, label_digest(kSeedHLabel));
  // The two seeds take 34 bytes each, a tag, a length and 32 digest bytes; the wrapped id has a
  // second tag and length and takes 36, so 6 + 68 + 36 = 110.
  muroknative::write_proto_bytes_field(out, 6, muroknative::proto_bytes_value(crs_id));
  return out.take();
}

common::Bytes build_cr5o_verifier_context(const Hash32& public_input_hash) {
  common::ByteWriter out;
  for (std::string_view text : {kContextDomain, kAlignmentMarker, kDiagnosticsMarker}) {
    out.bytes(common::as_bytes(text));
    // The zero byte marks where each text ends. The texts have 42, 47 and 52 characters, so 141 +
    // 3 zeros + 32 hash bytes give 176.
    out.u8(0);
  }
  out.bytes(public_input_hash);
  return out.take();
}

common::Status verify_cr5o_transcript_shape(const MurokArtifactSummary& s) {
  if (s.parameter_set != kConsensusParameterSet) {
    return common::fail("CR5O verifier transcript parameter_set mismatch: got={} want={} marker={}", s.parameter_set,
                        kConsensusParameterSet, kAlignmentMarker);
  }
  if (!s.has_crs_id) return common::fail("CR5O verifier transcript missing CRS id marker={}", kAlignmentMarker);
  if (s.proof_system != kNativeProofSystem || s.native_proof.empty()) {
    return common::fail(
        "CR5O verifier transcript requires native proof system and native proof bytes marker={}", kAlignmentMarker);
  }
  if (s.ring_size != kConsensusRingSize) {
    return common::fail("CR5O verifier ring size mismatch: got={} want={} marker={}", s.ring_size, kConsensusRingSize,
                        kAlignmentMarker);
  }
  // Each input needs one ring and one linking tag: with input_count 2, two rings and one tag are
  // refused. Only the counts are compared here, not the length of each ring.
  if (s.input_rings_raw.size() != s.input_count || s.input_rings_raw.size() != s.linking_tags_raw.size() ||
      s.outputs_raw.size() != s.output_count) {
    return common::fail(
        "CR5O verifier raw public-input shape mismatch: input_rings_raw={} linking_tags_raw={} outputs_raw={} "
        "input_count={} output_count={} marker={}",
        s.input_rings_raw.size(), s.linking_tags_raw.size(), s.outputs_raw.size(), s.input_count, s.output_count,
        kAlignmentMarker);
  }
  return {};
}

MurokConsensusLibrary MurokConsensusLibrary::linked() {
  // The values fill the struct in field order. The fields init, load_crs and verify_transfer_tx
  // share one type, so swapping them would still compile and send requests to the wrong operation.
  return {murokffi::global_init,        murokffi::init,
          murokffi::load_crs,           murokffi::set_runtime_mode,
          murokffi::verify_transfer_tx, murokffi::crs_binding_generation};
}

unsigned MurokConsensusBackend::default_verify_threads() {
  return common::hardware_threads_up_to(kMaxDefaultVerifyThreads);
}

void MurokConsensusBackend::set_verify_threads(unsigned threads) {
  // Relaxed order is enough because the count guards no other data.
  verify_threads_.store(threads == 0 ? default_verify_threads() : threads, std::memory_order_relaxed);
}

common::Status MurokConsensusBackend::ensure() {
  const common::Status ready = setup_.get([this]() -> common::Status {
    // The steps stop at the first failure, so the CRS is bound only after init succeeded and the
    // runtime mode is set only after the bind.
    if (auto ready = library_.global_init(); !ready) return ready;
    if (auto init = library_.init(build_murok_consensus_init_config()); !init.status) {
      return common::wrapf(init.status.error(), "murok consensus init failed");
    }
    if (auto crs = library_.load_crs(crs_config_); !crs.status) {
      return common::wrapf(crs.status.error(), "murok consensus CRS bind failed");
    }
    return library_.set_runtime_mode(kProductionRuntimeMode);
  });
  // The mark lets mempool::tx_outcome report own_failure, so a failed set-up is not held against
  // the transaction.
  if (!ready) return common::fail(common::own_failure(ready.error()));
  return {};
}

common::Status MurokConsensusBackend::verify_artifact(common::ByteSpan artifact, const MurokArtifactSummary& summary) {
  if (auto ready = ensure(); !ready) return ready;
  if (auto shape = verify_cr5o_transcript_shape(summary); !shape) return shape;
  const common::Bytes context = build_cr5o_verifier_context(muroknative::murok_artifact_public_input_hash(summary));
  const common::Bytes request = muroknative::build_murok_verify_transfer_request(artifact, context, summary);
  // The request carries the whole artifact, the summary's fields and the context: with the bound
  // configuration, everything the library's check reads. An odd generation is a bind under way.
  const VerifiedArtifacts::Key key =
      primitives::Blake3().update(common::as_bytes(kCacheKeyLabel)).update(crs_config_).update(request).finalize();
  // The generation is read before the library call and again after it. If it is 4 both times, an
  // acceptance is remembered; 4 and then 6 means the binding changed meanwhile, so it is not. An
  // odd value such as 5 skips both lookup and insertion, and the library still decides.
  const std::uint64_t generation = library_.crs_binding_generation();
  const bool settled = generation % 2 == 0;
  if (settled && verified_.contains(generation, key)) return {};
  const murokffi::Response answer = library_.verify_transfer_tx(request);
  if (!answer.status) return answer.status;
  auto response = muroknative::parse_murok_verify_transfer_response(answer.bytes);
  // The library's own answer does not read: no verdict on the artifact.
  if (!response) return common::fail(common::own_failure(response.error()));
  // Both fields must agree: status 1 with valid false falls through to the refusal. Only
  // acceptances are remembered, so a refused artifact goes to the library again next time.
  if (response->status == 1 && response->valid) {
    if (settled && library_.crs_binding_generation() == generation) verified_.insert(generation, key);
    return {};
  }
  return common::fail("murok verifier rejected artifact: status={} valid={} message={}", response->status,
                      common::format_bool(response->valid),
                      common::quote(response->message.empty() ? "invalid murok artifact" : response->message));
}

std::optional<RowRefusal> MurokConsensusBackend::verify_artifacts(std::span<const ArtifactToVerify> row) {
  // One slot per entry, sized up front, lets each thread write its own verdict without a lock.
  std::vector<common::Status> verdicts(row.size());
  const auto refused = common::lowest_failing_index(row.size(), verify_threads(), [&](std::size_t i) {
    verdicts[i] = verify_artifact(row[i].artifact, *row[i].summary);
    // True means the entry passed; the error of a refused one stays in its slot and is picked up
    // below by position.
    return verdicts[i].has_value();
  });
  if (!refused) return std::nullopt;
  return RowRefusal{*refused, verdicts[*refused].error()};
}

MurokConsensusBackend& process_murok_consensus_backend() {
  // The object is constructed once, on the first call, even with concurrent callers; the library
  // set-up waits until ensure() first runs.
  static MurokConsensusBackend backend(MurokConsensusLibrary::linked());
  return backend;
}

common::Status verify_artifact(common::ByteSpan artifact, const MurokArtifactSummary& summary) {
  return process_murok_consensus_backend().verify_artifact(artifact, summary);
}

}  // namespace tarvel::murokconsensus
