#pragma once
// TransferTxArtifact, the public record of one private transfer, with its ProofHeader and the
// ArtifactSizeProfile that accounts for the length of every section. Every top-level field is
// length-delimited (a field of another wire type is skipped):
//    1 ProofHeader (required)               30 compact proof ("MKCP" container; required)
//   10 input ring (RingCommitmentSet, 64)   32 native proof (Q28 v8; required for proof system 1)
//   11 linking tag (one EncodedPolyVec2)    40 extra public data   41 action commitment (32 bytes)
//   20 output (EncryptedOutputNote)         50 artifact digest (exactly 32 bytes)
//   21 FeeBlock                             51 ArtifactSizeProfile (optional; consistent if present)
// ProofHeader (varints but 4 and 9): 1 version (1), 2 network id, 3 parameter set (1 or 19),
// 4 CRS id (Fixed32Value), 5 statement word (64-bit), 6 ring size (64), 7 input count, 8 output
// count, 9 asset id (Fixed32Value), 10 fee (64-bit), 11 proof system.
// ArtifactSizeProfile: fields 1 to 14, all varints, in the order of the struct below.
//
// The writers put the fields in the order 1, 10..., 11..., 20..., 21, 32, 40, 41, 51, 30, 50 (the
// public preimage is everything before 30); readers accept any order. All functions are pure and
// safe on any thread; readers return no partial view.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "murokcore/codec/transfer_request.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proto_wire/wire.h"

namespace murok::codec {

inline constexpr std::uint32_t kProofHeaderVersion = 1;
inline constexpr std::uint32_t kDefaultParameterSet = 19;
inline constexpr std::uint32_t kSizeProfileSchemaVersion = 1;

struct ProofHeaderValues {
  std::uint32_t version = 0;
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  std::optional<proto_wire::Value32> crs_id;
  std::uint64_t statement_word = 0;
  std::uint32_t ring_size = 0;
  std::uint32_t input_count = 0;
  std::uint32_t output_count = 0;
  std::optional<proto_wire::Value32> asset_id;
  std::uint64_t fee = 0;
  std::uint32_t proof_system = 0;
};

// Byte counts are of field values, without tag and length; a repeated field counts all its values.
struct ArtifactSizeProfile {
  std::uint32_t schema_version = kSizeProfileSchemaVersion;
  std::uint64_t artifact_bytes = 0;          // the whole artifact message
  std::uint64_t public_preimage_bytes = 0;   // its public preimage
  std::uint64_t compact_proof_bytes = 0;     // field 30
  std::uint64_t native_proof_bytes = 0;      // field 32
  std::uint64_t extra_public_data_bytes = 0; // field 40
  std::uint64_t action_commitment_bytes = 0; // field 41
  std::uint64_t input_rings_bytes = 0;       // fields 10
  std::uint64_t linking_tags_bytes = 0;      // fields 11
  std::uint64_t outputs_bytes = 0;           // fields 20
  std::uint64_t fee_block_bytes = 0;         // field 21, 0 when absent
  std::uint64_t header_bytes = 0;            // field 1
  std::uint64_t artifact_digest_bytes = 0;   // field 50
  std::uint64_t size_profile_bytes = 0;      // field 51: the encoded profile itself

  friend bool operator==(const ArtifactSizeProfile&, const ArtifactSizeProfile&) = default;
};

// A size profile as it came: its values and the raw field-51 bytes.
struct ReadSizeProfile {
  ArtifactSizeProfile values;
  common::Bytes raw;
};

// An artifact's fields; owns copies of all its bytes. Byte strings are empty when absent.
struct TransferTxArtifactView {
  common::Bytes header_raw;  // field 1 exactly as it came
  ProofHeaderValues header;
  std::vector<common::Bytes> rings;         // fields 10
  std::vector<common::Bytes> linking_tags;  // fields 11
  std::vector<common::Bytes> outputs;       // fields 20
  std::optional<common::Bytes> fee_block;   // field 21
  common::Bytes compact_proof;              // field 30
  common::Bytes native_proof;               // field 32
  common::Bytes extra_public_data;          // field 40
  common::Bytes action_commitment;          // field 41
  common::Bytes artifact_digest;            // field 50
  std::optional<ReadSizeProfile> size_profile;  // field 51
};

// Reads and checks an artifact. While reading: -11 for malformed wire data anywhere; the codes of
// the nested readers; -4 for a ring of other than 64 members, an empty or malformed linking tag
// (not exactly one non-empty vector), an empty output or one without asset id, commitment, sealed
// payload or context, scheme 1 without a 1088-byte KEM ciphertext or a scheme other than 1 and
// 100; a size profile that is empty, has a field of another wire type than varint or a schema
// version other than 1. After the last field, in order: no header (-1); version not 1, parameter
// set not 1 or 19, ring size not 64 (-4); input count not the number of rings and of linking tags
// (-4); output count not the number of outputs (-4); no compact proof (-4); proof system 1 without
// a native proof (-4); a digest that is not 32 bytes (-4); an inconsistent size profile (-4). A
// later header replaces an earlier one whole. Network, CRS id, asset id, fee, proof-system value
// and the proofs' bytes are the verifier's to check.
Expected<TransferTxArtifactView> decode_transfer_tx_artifact(common::ByteSpan artifact);
// The same into a caller's view, which is overwritten whole: the byte strings it held keep their
// space for the new fields, so a verifier reading one artifact after another into one view copies
// the megabytes of each into memory it has already touched. On failure the view holds what was read
// so far.
MurokErrorCode read_transfer_tx_artifact(common::ByteSpan artifact, TransferTxArtifactView& out);

// The artifact without compact proof and digest: field 1 (always), 10..., 11..., 20..., 21 (when
// the view has a fee block), 32, 40 and 41 (when not empty), 51 (the raw profile, when present).
common::Bytes encode_transfer_artifact_public_preimage(const TransferTxArtifactView& view);
// The same preimage as pieces (each field's tag and length, then its bytes where the view holds them),
// for hashing it without joining megabytes first. Borrows the view, which must outlive the pieces.
proofs::PreimagePieces public_preimage_pieces(const TransferTxArtifactView& view);
// The public preimage, then field 30 and field 50, each when not empty.
common::Bytes encode_transfer_tx_artifact(const TransferTxArtifactView& view);
// The size of encode_transfer_tx_artifact(view), without encoding it.
std::size_t transfer_tx_artifact_size(const TransferTxArtifactView& view);
// Appends encode_transfer_tx_artifact(view) to `out`, reserving what it lacks: a writer puts the
// megabytes of an artifact where they end up instead of joining them first.
void append_transfer_tx_artifact(common::Bytes& out, const TransferTxArtifactView& view);

// The header of an artifact built from `request`, with every varint written also when 0: version 1,
// network id, parameter set (19 for 0), the CRS id when the request has one, statement word, ring
// size 64, input and output counts, the asset id (32 zero bytes when the request has none), the fee
// (the fee block's amount when it has one, else field 21) and `proof_system`.
common::Bytes encode_proof_header_from_request(const TransferProofRequestView& request, std::uint32_t proof_system);

// Fields 1 to 14 in order, each written also when 0: the one encoding a reader accepts.
common::Bytes encode_artifact_size_profile(const ArtifactSizeProfile& profile);

// The profile of the view's artifact: the measured fields and the given lengths, with
// size_profile_bytes the fixed point of its own encoding (found in at most eight encodings).
ArtifactSizeProfile transfer_artifact_profile_from_view(const TransferTxArtifactView& view,
                                                        std::uint64_t public_preimage_bytes,
                                                        std::uint64_t artifact_bytes);

// True when the view has no profile, or its profile's raw bytes are the canonical encoding of its
// values, its own length is right, and all values equal those measured on the view (whose
// preimage includes the profile) for an artifact of `artifact_bytes`.
bool validate_artifact_size_profile(const TransferTxArtifactView& view, std::uint64_t artifact_bytes);

// Over the note schemes of the outputs (a malformed output's code passes through):
// true when some output uses the development mirror (scheme 100); false without outputs.
Expected<bool> artifact_has_dev_mirror_output(const TransferTxArtifactView& view);
// true when there are outputs and every one uses ML-KEM-768 (scheme 1); an empty output is not.
Expected<bool> artifact_all_outputs_use_ml_kem(const TransferTxArtifactView& view);

}  // namespace murok::codec
