#pragma once
// The size profile an artifact carries: the byte count of each of its sections. The chain requires
// it in its one canonical encoding (fields 1 to 14 in order, every one present, zeros included).

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::muroknative {

struct MurokArtifactSizeProfile {
  std::uint32_t schema_version = 0;
  std::uint64_t artifact_bytes = 0;
  std::uint64_t public_preimage_bytes = 0;
  std::uint64_t compact_proof_bytes = 0;
  std::uint64_t native_proof_bytes = 0;
  std::uint64_t extra_public_data_bytes = 0;
  std::uint64_t action_commitment_bytes = 0;
  std::uint64_t input_rings_bytes = 0;
  std::uint64_t linking_tags_bytes = 0;
  std::uint64_t outputs_bytes = 0;
  std::uint64_t fee_block_bytes = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t artifact_digest_bytes = 0;
  std::uint64_t size_profile_bytes = 0;

  bool operator==(const MurokArtifactSizeProfile&) const = default;
};

inline constexpr std::uint32_t kSizeProfileSchemaVersion = 1;

// Reads fields 1 to 14 (other field numbers are skipped). Errors: the field reader's,
// "bad murok size profile field wire" (a field that is not a varint),
// "unsupported murok artifact size profile schema" (schema version not 1).
common::Result<MurokArtifactSizeProfile> parse_murok_artifact_size_profile(common::ByteSpan bytes);

// Fields 1 to 14 in order as one-byte keys and minimal varints; at least 28 bytes.
common::Bytes encode_murok_artifact_size_profile(const MurokArtifactSizeProfile& profile);

// "{SchemaVersion:1 ArtifactBytes:... SizeProfileBytes:...}": member names and decimal values.
std::string format_murok_artifact_size_profile(const MurokArtifactSizeProfile& profile);

}  // namespace tarvel::muroknative
