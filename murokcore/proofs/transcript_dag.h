#pragma once
// The canonical transcript DAG: a hash transcript whose nodes (kind, label, payload) are absorbed
// in a fixed order, every field length-prefixed and every node numbered, ending in one 32-byte
// digest. Its policy digest pins the node order of the transaction proof and is hashed into the
// obligation digests and the range proof's soundness profile, so its bytes are consensus material.
//
// The DAG is a SafeTranscript opened with "Murok-Canonical-Transcript-DAG-v17" and the domain, so
// its opening bytes equal that transcript's.
// A DAG is a single-owner value: finalize() consumes it, so a finished DAG cannot be extended.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs {

class CanonicalTranscriptDagV17 {
 public:
  CanonicalTranscriptDagV17(common::ByteSpan protocol, common::ByteSpan domain);
  CanonicalTranscriptDagV17(std::string_view protocol, std::string_view domain)
      : CanonicalTranscriptDagV17(common::as_bytes(protocol), common::as_bytes(domain)) {}

  void append_node(common::ByteSpan kind, common::ByteSpan label, common::ByteSpan payload);
  void append_node(std::string_view kind, std::string_view label, std::string_view payload) {
    append_node(common::as_bytes(kind), common::as_bytes(label), common::as_bytes(payload));
  }
  // A node of kind "public".
  void append_public_field(common::ByteSpan label, common::ByteSpan payload);

  std::uint64_t node_count() const { return node_count_; }

  // Closes the transcript with the node count and returns its digest.
  Digest finalize() &&;

 private:
  SafeTranscript transcript_;
  std::uint64_t node_count_ = 0;  // saturates at 2^64 - 1
};

// The digest of the library's one policy DAG (protocol "murok-v17-policy", three "policy" nodes).
// A constant.
Digest murok_transcript_dag_policy_digest_v17();

}  // namespace murok::proofs
