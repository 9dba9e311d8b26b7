#include "murokcore/proofs/transcript_dag.h"

namespace murok::proofs {
namespace {

constexpr std::string_view kOrderingSentence =
    "public->inputs->outputs->fee->limb-primary->balance->global; node order is consensus material";

// A field of a fixed width, framed as its width followed by its value.
void absorb_u64_field(DigestBuilder& hash, std::string_view name, std::uint64_t value) {
  hash.prefixed(name).u64(8).u64(value);
}

}  // namespace

CanonicalTranscriptDagV17::CanonicalTranscriptDagV17(common::ByteSpan protocol, common::ByteSpan domain)
    : hash_("MUROK_TRANSCRIPT_V15_SECURE") {
  hash_.prefixed("Murok-Canonical-Transcript-DAG-v17").prefixed(domain);
  absorb_u64_field(hash_, "dag.version", 17);
  hash_.prefixed("dag.protocol").prefixed(protocol);
  hash_.prefixed("dag.policy").prefixed(kOrderingSentence);
}

void CanonicalTranscriptDagV17::append_node(common::ByteSpan kind, common::ByteSpan label,
                                            common::ByteSpan payload) {
  absorb_u64_field(hash_, "dag.node.ordinal", node_count_);
  hash_.prefixed("dag.node.kind").prefixed(kind);
  hash_.prefixed("dag.node.label").prefixed(label);
  hash_.prefixed("dag.node.payload").prefixed(payload);
  if (node_count_ != UINT64_MAX) ++node_count_;
}

void CanonicalTranscriptDagV17::append_public_field(common::ByteSpan label, common::ByteSpan payload) {
  append_node(common::as_bytes("public"), label, payload);
}

Digest32 CanonicalTranscriptDagV17::finalize() && {
  absorb_u64_field(hash_, "dag.node.count", node_count_);
  hash_.prefixed("dag.final").prefixed("v17");
  return hash_.finalize();
}

Digest32 murok_transcript_dag_policy_digest_v17() {
  static const Digest32 digest = [] {
    CanonicalTranscriptDagV17 dag("murok-v17-policy", "policy");
    dag.append_node("policy", "ordering", "public->inputs->outputs->fee->limb-primary->balance->global");
    dag.append_node("policy", "domain-separation", "all labels and payloads are length-prefixed");
    dag.append_node("policy", "mutation", "any public or proof node mutation must change the digest");
    return std::move(dag).finalize();
  }();
  return digest;
}

}  // namespace murok::proofs
