/*
 * Turns an ordered list of nodes into one digest on top of a SafeTranscript. The constructor
 * absorbs the version, the protocol and the ordering sentence; each node then adds its ordinal,
 * kind, label and payload, and closing adds the node count before hashing. The policy digest takes
 * this same path over three fixed nodes.
 */
#include "murokcore/proofs/transcript_dag.h"

namespace murok::proofs {
namespace {

// Part of the opening of every DAG, so a change to one byte here moves every digest, the policy
// digest included.
constexpr std::string_view kOrderingSentence =
    "public->inputs->outputs->fee->limb-primary->balance->global; node order is consensus material";

}  // namespace

CanonicalTranscriptDagV17::CanonicalTranscriptDagV17(common::ByteSpan protocol, common::ByteSpan domain)
    : transcript_(common::as_bytes("Murok-Canonical-Transcript-DAG-v17"), domain) {
  transcript_.append_u64("dag.version", 17);
  transcript_.append_message("dag.protocol", protocol);
  transcript_.append_message("dag.policy", common::as_bytes(kOrderingSentence));
}

void CanonicalTranscriptDagV17::append_node(common::ByteSpan kind, common::ByteSpan label,
                                            common::ByteSpan payload) {
  transcript_.append_u64("dag.node.ordinal", node_count_);
  transcript_.append_message("dag.node.kind", kind);
  transcript_.append_message("dag.node.label", label);
  transcript_.append_message("dag.node.payload", payload);
  // Stops at the maximum instead of wrapping, so ordinal 0 is never handed out twice.
  if (node_count_ != UINT64_MAX) ++node_count_;
}

void CanonicalTranscriptDagV17::append_public_field(common::ByteSpan label, common::ByteSpan payload) {
  append_node(common::as_bytes("public"), label, payload);
}

Digest CanonicalTranscriptDagV17::finalize() && {
  transcript_.append_u64("dag.node.count", node_count_);
  transcript_.append_message("dag.final", common::as_bytes("v17"));
  return transcript_.transcript_digest();
}

Digest murok_transcript_dag_policy_digest_v17() {
  // Computed on the first call; C++ makes the initialisation of a local static thread-safe.
  static const Digest digest = [] {
    CanonicalTranscriptDagV17 dag("murok-v17-policy", "policy");
    dag.append_node("policy", "ordering", "public->inputs->outputs->fee->limb-primary->balance->global");
    dag.append_node("policy", "domain-separation", "all labels and payloads are length-prefixed");
    dag.append_node("policy", "mutation", "any public or proof node mutation must change the digest");
    return std::move(dag).finalize();
  }();
  return digest;
}

}  // namespace murok::proofs
