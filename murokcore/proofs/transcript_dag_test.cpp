/*
 * Rebuilds the byte stream of a DAG by hand and compares its plain BLAKE3 hash with the digest the
 * class returns. An expected digest comes from one ByteWriter passed through dag_opening, then
 * node once per node with ordinals counted from 0, then close with the number of nodes. The
 * remaining tests compare digests of two DAGs with each other, for equality or for a difference.
 */
#include "murokcore/proofs/transcript_dag.h"

#include <gtest/gtest.h>

#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

using common::ByteWriter;

void prefixed(ByteWriter& out, std::string_view text) { out.u64le(text.size()).text(text); }

// The opening of a DAG, written out byte by byte.
ByteWriter dag_opening(std::string_view protocol, std::string_view domain) {
  ByteWriter out;
  // The one string without a length prefix; everything after it is framed.
  out.text("MUROK_TRANSCRIPT_V15_SECURE");
  prefixed(out, "Murok-Canonical-Transcript-DAG-v17");
  prefixed(out, domain);
  prefixed(out, "dag.version");
  // An integer is framed as an 8-byte message: the length 8, then the value 17.
  out.u64le(8).u64le(17);
  prefixed(out, "dag.protocol");
  prefixed(out, protocol);
  prefixed(out, "dag.policy");
  prefixed(out, "public->inputs->outputs->fee->limb-primary->balance->global; node order is consensus material");
  return out;
}

void node(ByteWriter& out, std::uint64_t ordinal, std::string_view kind, std::string_view label,
          std::string_view payload) {
  prefixed(out, "dag.node.ordinal");
  out.u64le(8).u64le(ordinal);
  prefixed(out, "dag.node.kind");
  prefixed(out, kind);
  prefixed(out, "dag.node.label");
  prefixed(out, label);
  prefixed(out, "dag.node.payload");
  prefixed(out, payload);
}

// Writes the closing messages into the caller's writer, so a writer can be closed for one digest
// only.
Digest close(ByteWriter& out, std::uint64_t count) {
  prefixed(out, "dag.node.count");
  out.u64le(8).u64le(count);
  prefixed(out, "dag.final");
  prefixed(out, "v17");
  return primitives::blake3(out.view());
}

TEST(TranscriptDag, EmptyDagStillAbsorbsItsCount) {
  ByteWriter expected = dag_opening("proto", "dom");
  // The temporary is already an rvalue, so finalize() binds to it without std::move.
  EXPECT_EQ(CanonicalTranscriptDagV17("proto", "dom").finalize(), close(expected, 0));
}

TEST(TranscriptDag, PolicyDigestIsTheThreePolicyNodesInOrder) {
  ByteWriter expected = dag_opening("murok-v17-policy", "policy");
  node(expected, 0, "policy", "ordering", "public->inputs->outputs->fee->limb-primary->balance->global");
  node(expected, 1, "policy", "domain-separation", "all labels and payloads are length-prefixed");
  node(expected, 2, "policy", "mutation", "any public or proof node mutation must change the digest");
  const Digest digest = close(expected, 3);
  EXPECT_EQ(murok_transcript_dag_policy_digest_v17(), digest);
  EXPECT_EQ(murok_transcript_dag_policy_digest_v17(), digest);  // a constant across calls
}

TEST(TranscriptDag, PublicFieldIsANodeOfKindPublic) {
  CanonicalTranscriptDagV17 a("p", "d"), b("p", "d");
  // append_public_field only fills in the kind, so both DAGs absorb the same bytes.
  a.append_public_field(common::as_bytes("fee"), common::as_bytes("10"));
  b.append_node("public", "fee", "10");
  EXPECT_EQ(a.node_count(), 1u);
  EXPECT_EQ(std::move(a).finalize(), std::move(b).finalize());
}

TEST(TranscriptDag, EveryChangeMovesTheDigest) {
  auto digest_of = [](std::string_view protocol, std::string_view domain,
                      std::initializer_list<std::array<std::string_view, 3>> nodes) {
    CanonicalTranscriptDagV17 dag(protocol, domain);
    for (const auto& n : nodes) dag.append_node(n[0], n[1], n[2]);
    return std::move(dag).finalize();
  };
  const Digest base = digest_of("p", "d", {{"k", "a", "1"}, {"k", "b", "2"}});
  EXPECT_NE(digest_of("p", "d", {{"k", "b", "2"}, {"k", "a", "1"}}), base);  // swapped nodes
  // "a1" with an empty payload joins to the same text as "a" with "1"; only the length prefixes
  // tell them apart.
  EXPECT_NE(digest_of("p", "d", {{"k", "a1", ""}, {"k", "b", "2"}}), base);  // moved boundary
  EXPECT_NE(digest_of("q", "d", {{"k", "a", "1"}, {"k", "b", "2"}}), base);
  EXPECT_NE(digest_of("p", "e", {{"k", "a", "1"}, {"k", "b", "2"}}), base);
  // Dropping the last node also lowers the absorbed count from 2 to 1.
  EXPECT_NE(digest_of("p", "d", {{"k", "a", "1"}}), base);
}

}  // namespace
}  // namespace murok::proofs
