#pragma once
// The chain-side reader of a version-3 transaction's proof artifact (`TransferTxArtifact`). It never
// verifies a proof: it checks the artifact's structure, derives the digests under which nullifiers,
// commitments and notes are known on the chain, checks the size profile, and returns the summary
// from which the transaction's inputs and outputs come.
//
// Consensus accepts only the canonical artifact, the one form the library writes: the public part
// (fields 1, 10..., 11..., 20..., 21, 32, 40, 41, 51) followed by fields 30 and 50, minimal varints,
// no unknown field, no repeated singular field, no empty optional field, and every nested message in
// its own canonical form (artifact_messages.h). Any other byte form of the same values would give
// the transaction another id without touching what the proof covers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_messages.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/protocol/muroknative/size_profile.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::muroknative {

inline constexpr std::size_t kMaxMurokArtifactBytes = 8 * 1024 * 1024;

// Field numbers of `TransferTxArtifact`.
enum ArtifactField : std::uint32_t {
  kArtifactHeader = 1,
  kArtifactInputRing = 10,
  kArtifactLinkingTag = 11,
  kArtifactOutput = 20,
  kArtifactFeeBlock = 21,
  kArtifactCompactProof = 30,
  kArtifactNativeProof = 32,
  kArtifactExtraPublicData = 40,
  kArtifactActionCommitment = 41,
  kArtifactDigest = 50,
  kArtifactSizeProfile = 51,
};

// Everything the chain keeps of one artifact. It owns copies of all it holds.
struct MurokArtifactSummary {
  common::Bytes header_raw;
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  Hash32 crs_id{};
  bool has_crs_id = false;
  std::uint64_t header_value5 = 0;
  std::uint32_t ring_size = 0;
  std::uint32_t input_count = 0;
  std::uint32_t output_count = 0;
  std::uint64_t fee = 0;
  std::uint32_t proof_system = 0;
  Hash32 header_digest9{};
  bool has_header_digest9 = false;
  common::Bytes fee_block_raw;
  std::uint64_t fee_block_amount = 0;
  bool has_fee_block = false;
  common::Bytes compact_proof;
  common::Bytes native_proof;
  common::Bytes extra_public_data;
  common::Bytes action_commitment;
  common::Bytes size_profile_raw;
  MurokArtifactSizeProfile size_profile;
  bool has_size_profile = false;
  Hash32 artifact_digest{};
  std::vector<common::Bytes> input_rings_raw;
  std::vector<common::Bytes> linking_tags_raw;
  std::vector<common::Bytes> outputs_raw;
  std::vector<Hash32> nullifiers;  // one per linking tag
  std::vector<TxOutMurokNative> outputs;
  std::vector<std::uint32_t> output_schemes;
  std::vector<std::vector<Hash32>> ring_commitment_hashes;  // 64 member digests per ring set
};

// Reads and checks an artifact. Errors, besides those of the nested readers (passed unchanged):
// "empty murok artifact", "murok artifact too large" (over 8 MiB, before any field is read), the
// field reader's, "unknown murok artifact field %d", "bad murok <field> wire type",
// "duplicate murok artifact field %d", "bad murok artifact digest length", "missing murok header",
// "unsupported murok v19-only parameter set", "unsupported murok ring size",
// "unsupported murok proof system", "missing murok compact proof", "missing murok artifact digest",
// "missing murok artifact size profile", the size-profile checks, "murok input count mismatch",
// "murok output count mismatch", "murok fee block/header mismatch", "non-canonical murok artifact".
common::Result<MurokArtifactSummary> parse_murok_artifact_summary(common::ByteSpan artifact);

// The public part of the artifact the summary was read from: field 1 (always), every ring set,
// linking tag and output, then fields 21, 32, 40, 41 and 51 when non-empty. The compact proof and
// the artifact digest are never part of it.
common::Bytes build_murok_artifact_public_preimage(const MurokArtifactSummary& summary);

// The same bytes handed to `sink` as consecutive spans, without assembling them: each field's key
// and length, then its payload where the summary holds it. A hash over megabytes of preimage reads
// them once instead of copying them first. The spans live only for the call that receives them.
void for_each_murok_artifact_public_preimage_span(const MurokArtifactSummary& summary,
                                                  const std::function<void(common::ByteSpan)>& sink);

// The profile the summary's artifact must carry, for an artifact of `artifact_length` bytes.
MurokArtifactSizeProfile expected_murok_artifact_size_profile(std::size_t artifact_length,
                                                              const MurokArtifactSummary& summary);

// Errors: "missing murok artifact size profile", "murok size profile raw length mismatch",
// "non-canonical murok size profile encoding", "murok artifact size profile mismatch: got=%+v expected=%+v".
common::Status validate_murok_artifact_size_profile(std::size_t artifact_length,
                                                    const MurokArtifactSummary& summary);

}  // namespace tarvel::muroknative
