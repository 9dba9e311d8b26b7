#pragma once
// The two digests that close a hidden-amount range proof:
//  - the transcript digest, a Merlin transcript over the statement, one node per amount proof (inputs,
//    outputs, fee), the balance opening, the IPA root, the profile digest and the context, in one
//    canonical order; the proof's own transcript-digest field is never hashed;
//  - the soundness profile digest, BLAKE3 over the fixed profile text, the parameter profile, proof
//    budget, policy DAG and security evidence digests: a constant of the build.
// Every label, order and field is consensus material. Pure functions; the transcript is wiped before
// the digest is returned.

#include "common/bytes.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"
#include "murokcore/proofs/native/hidden_range_proof.h"
#include "murokcore/proofs/transcript_merlin.h"

namespace murok::proofs::native {

inline constexpr std::string_view kRangeTranscriptLabel = "Murok_v17_HiddenRangeIPA_MLWE_CanonicalTranscriptDAG";
inline constexpr std::string_view kRangeDagPolicy =
    "public->amount_nodes->balance->global; no mix-and-match subproof reuse";
inline constexpr std::uint32_t kRangeProductionProfile = 12;
inline constexpr std::string_view kBalanceNodeKind = "mlwe-homomorphic-zero-opening-v16-sparse-challenge";
inline constexpr std::string_view kRangeTranscriptDigestLabel = "hidden.mlwe.range.ipa.transcript.dag.digest.v17";
inline constexpr std::string_view kAmountNodeKind = "amount-range-ipa-mlwe-explicit64-v16";

// Appends the public summary of one amount proof as 52 messages: the node label and kind, role,
// index, the commitment's digests, the c-bit root, the bitness digests, three binding digests, the
// limb digest, the reconstruction opening's digest, challenge tag and norms, five messages per fold
// round, then the two closing digests, both bounds and the range digest. Draws no challenge.
void append_amount_proof_transcript_node_v16(MurokMerlinTranscript& transcript, common::ByteSpan node_label,
                                             const RangeIpaMlweHiddenAmountProofV5& proof);

// The 32 challenge bytes drawn under kRangeTranscriptDigestLabel after the canonical messages.
Digest32 native_range_ipa_mlwe_hidden_transcript_digest_v5(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                                          const NativeRangeIpaMlweHiddenProofV5& proof,
                                                          common::ByteSpan context);
inline Digest32 native_range_ipa_mlwe_hidden_canonical_transcript_dag_digest_v16(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context) {
  return native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, proof, context);
}

// Computed once per process and kept.
Digest32 native_range_ipa_mlwe_hidden_soundness_profile_digest_v5();
inline Digest32 native_range_ipa_mlwe_hidden_soundness_profile_digest_explicit_v12() {
  return native_range_ipa_mlwe_hidden_soundness_profile_digest_v5();
}

}  // namespace murok::proofs::native
