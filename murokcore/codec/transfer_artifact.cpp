/*
 * Reads a transfer artifact into a view, checks it, and writes a view back to bytes. On reading,
 * each field is checked and copied as it arrives, then the lists are cut to length and
 * check_artifact compares the parts with each other. On writing, the public preimage comes first
 * and the compact proof and digest follow as a tail. The sizes are computed without encoding, by
 * functions that must stay in step with the writers, because the optional size profile is
 * validated against them. Nested messages are kept as raw bytes, so writing reproduces them
 * exactly.
 */
#include "murokcore/codec/transfer_artifact.h"

#include <array>

#include "common/protowire.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/include/murokcore.h"

namespace murok::codec {
namespace {

using common::protowire::wire_push_bytes_field;
using common::protowire::wire_push_varint_field;
using proto_wire::Field;

// Numeric order is not writing order: fields 30 and 50 lie outside the public preimage and are
// written after field 51.
enum ArtifactField : std::uint32_t {
  kHeader = 1,
  kRing = 10,
  kLinkingTag = 11,
  kOutput = 20,
  kFeeBlock = 21,
  kCompactProof = 30,
  kNativeProof = 32,
  kExtraPublicData = 40,
  kActionCommitment = 41,
  kDigest = 50,
  kSizeProfile = 51,
};

// Used by both read_header and encode_proof_header_from_request, so changing a number changes what
// earlier headers mean.
enum HeaderField : std::uint32_t {
  kHeaderVersion = 1,
  kHeaderNetworkId = 2,
  kHeaderParameterSet = 3,
  kHeaderCrsId = 4,
  kHeaderStatementWord = 5,
  kHeaderRingSize = 6,
  kHeaderInputCount = 7,
  kHeaderOutputCount = 8,
  kHeaderAssetId = 9,
  kHeaderFee = 10,
  kHeaderProofSystem = 11,
};

constexpr std::uint32_t kRingMembers = MUROK_RING_SIZE;
constexpr std::size_t kDigestBytes = 32;
// The schema version in field 1 plus thirteen counts in fields 2 to 14.
constexpr std::uint32_t kSizeProfileFields = 14;
// Upper bound on the passes that settle the profile's own length.
constexpr int kSizeProfileEncodings = 8;

// The copy makes the view independent of the artifact's buffer, and assign reuses the space the
// string already has.
void copy_into(common::Bytes& out, common::ByteSpan bytes) { out.assign(bytes.begin(), bytes.end()); }

// A repeated field's values in a list read again: `count` values are set so far, and the byte strings
// past them keep their space for the next values (the list is cut to `count` once the message ends).
void set_next(std::vector<common::Bytes>& list, std::size_t& count, common::ByteSpan bytes) {
  // count never passes list.size(), so the list grows only once its old slots are used up. With
  // two strings left from an earlier read and three new values, the first two are overwritten and
  // the third is added.
  if (count == list.size()) list.emplace_back();
  copy_into(list[count++], bytes);
}

// How many values of each repeated field the message has given so far.
struct RepeatedCounts {
  std::size_t rings = 0;
  std::size_t linking_tags = 0;
  std::size_t outputs = 0;
};

// Every header field of the message, from all zeros and both identifiers absent.
Expected<ProofHeaderValues> read_header(common::ByteSpan message) {
  ProofHeaderValues h;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    // Both identifiers are nested messages holding a 32-byte value; one that does not decode
    // refuses the header instead of being left absent.
    if (f.wire_type == proto_wire::WireType::kBytes && (f.number == kHeaderCrsId || f.number == kHeaderAssetId)) {
      auto value = proto_wire::decode_fixed_32_value(f.bytes);
      if (!value) return value.error();
      (f.number == kHeaderCrsId ? h.crs_id : h.asset_id) = *value;
      return MUROK_OK;
    }
    // A field with an unexpected wire type is skipped, so its value stays at zero or at what an
    // earlier occurrence set. Of repeated fields the last one counts.
    if (f.wire_type != proto_wire::WireType::kVarint) return MUROK_OK;
    // Only the low 32 bits are kept, so 2^32 + 1 reads as 1. The statement word and the fee use
    // the full 64 bits instead.
    const auto low32 = std::uint32_t(f.varint);
    switch (f.number) {
      case kHeaderVersion: h.version = low32; break;
      case kHeaderNetworkId: h.network_id = low32; break;
      case kHeaderParameterSet: h.parameter_set = low32; break;
      case kHeaderStatementWord: h.statement_word = f.varint; break;
      case kHeaderRingSize: h.ring_size = low32; break;
      case kHeaderInputCount: h.input_count = low32; break;
      case kHeaderOutputCount: h.output_count = low32; break;
      case kHeaderFee: h.fee = f.varint; break;
      case kHeaderProofSystem: h.proof_system = low32; break;
      default: break;
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return h;
}

// The decoder accepts a set of any size, even an empty one, so the exact member count has to be
// enforced here.
MurokErrorCode check_ring(common::ByteSpan message) {
  auto ring = decode_ring_commitment_set_view(message);
  if (!ring) return ring.error();
  return ring->members.size() == kRingMembers ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

// Requires the parts every note must have, then decides by scheme: an ML-KEM-768 note also needs a
// KEM ciphertext of the exact length, a dev-mirror note needs nothing more, and any other scheme
// is refused.
MurokErrorCode check_output(common::ByteSpan note) {
  if (note.empty()) return MUROK_MP_ERR_DOMAIN;
  auto scan = scan_encrypted_output_note(note);
  if (!scan) return scan.error();
  if (!scan->asset_present || !scan->commitment_seen || scan->sealed_payload.empty() || scan->context.empty()) {
    return MUROK_MP_ERR_DOMAIN;
  }
  if (scan->scheme == kNoteSchemeMlKem768) {
    return scan->kem_ciphertext.size() == MUROK_ML_KEM_768_CIPHERTEXT_BYTES ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
  }
  return scan->scheme == kNoteSchemeDevMirror ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

// The fourteen fields of a profile, in field order; field 1 is widened.
std::array<std::uint64_t*, kSizeProfileFields - 1> counts_of(ArtifactSizeProfile& p) {
  return {&p.artifact_bytes,          &p.public_preimage_bytes, &p.compact_proof_bytes, &p.native_proof_bytes,
          &p.extra_public_data_bytes, &p.action_commitment_bytes, &p.input_rings_bytes,  &p.linking_tags_bytes,
          &p.outputs_bytes,           &p.fee_block_bytes,       &p.header_bytes,        &p.artifact_digest_bytes,
          &p.size_profile_bytes};
}

// Every field must be a varint: this reader refuses (-4) what others skip. Fields above 14 are read
// and ignored. -11 for malformed data, -4 for an empty message or a schema version other than 1.
Expected<ArtifactSizeProfile> read_size_profile(common::ByteSpan message) {
  if (message.empty()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  ArtifactSizeProfile profile;
  // Cleared so that a message without field 1 fails the version check at the end instead of
  // passing on the struct's initial value.
  profile.schema_version = 0;
  const auto counts = counts_of(profile);
  common::protowire::Cursor cursor(message);
  while (!cursor.at_end()) {
    auto tag = cursor.read_tag();
    if (!tag) return std::unexpected(MUROK_MP_ERR_DECODE_FAILED);
    const auto number = std::uint32_t(tag->value >> 3);
    if (number == 0) return std::unexpected(MUROK_MP_ERR_DECODE_FAILED);
    // The low three bits of the tag are the wire type: 0x12 is field 2 as bytes and is refused,
    // while 0x10 is field 2 as a varint.
    if ((tag->value & 7) != std::uint64_t(proto_wire::WireType::kVarint)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
    auto value = cursor.read_varint();
    if (!value) return std::unexpected(MUROK_MP_ERR_DECODE_FAILED);
    if (number == 1) profile.schema_version = std::uint32_t(value->value);
    // Field 2 goes to entry 0 and field 14 to entry 12. A repeated field overwrites the earlier
    // value, but the re-encoding in validate_artifact_size_profile then refuses the profile.
    if (number >= 2 && number <= kSizeProfileFields) *counts[number - 2] = value->value;
  }
  if (profile.schema_version != kSizeProfileSchemaVersion) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return profile;
}

// Handles one top-level field. Values that need checking are checked before they are stored, so
// the lists and their counts hold accepted entries only. Repeated fields are added in order; for
// the others the last occurrence replaces earlier ones.
MurokErrorCode read_artifact_field(const Field& f, TransferTxArtifactView& view, RepeatedCounts& counts,
                                   bool& has_header) {
  // Every known field is length-delimited, so one sent with another wire type counts as absent.
  if (f.wire_type != proto_wire::WireType::kBytes) return MUROK_OK;
  switch (f.number) {
    case kHeader: {
      auto header = read_header(f.bytes);
      if (!header) return header.error();
      view.header = *header;
      // The parsed header serves the checks and the raw bytes serve the writers, so both must come
      // from the same occurrence.
      copy_into(view.header_raw, f.bytes);
      has_header = true;
      return MUROK_OK;
    }
    case kRing:
      if (MurokErrorCode rc = check_ring(f.bytes); rc != MUROK_OK) return rc;
      set_next(view.rings, counts.rings, f.bytes);
      return MUROK_OK;
    case kLinkingTag:
      // A linking tag has the form of a commitment: exactly one non-empty, valid vector in field 1.
      if (MurokErrorCode rc = validate_commitment_message(f.bytes); rc != MUROK_OK) return rc;
      set_next(view.linking_tags, counts.linking_tags, f.bytes);
      return MUROK_OK;
    case kOutput:
      if (MurokErrorCode rc = check_output(f.bytes); rc != MUROK_OK) return rc;
      set_next(view.outputs, counts.outputs, f.bytes);
      return MUROK_OK;
    case kFeeBlock:
      // Decoded only to check its form; the summary is dropped and the raw bytes are kept.
      if (auto summary = proto_wire::decode_fee_block_summary(f.bytes); !summary) return summary.error();
      copy_into(view.fee_block.emplace(), f.bytes);
      return MUROK_OK;
    // For these plain byte strings empty and absent are the same thing: the writers leave out
    // empty ones.
    case kCompactProof: copy_into(view.compact_proof, f.bytes); return MUROK_OK;
    case kNativeProof: copy_into(view.native_proof, f.bytes); return MUROK_OK;
    case kExtraPublicData: copy_into(view.extra_public_data, f.bytes); return MUROK_OK;
    case kActionCommitment: copy_into(view.action_commitment, f.bytes); return MUROK_OK;
    case kDigest: copy_into(view.artifact_digest, f.bytes); return MUROK_OK;
    case kSizeProfile: {
      auto profile = read_size_profile(f.bytes);
      if (!profile) return profile.error();
      // The raw bytes stay beside the values because the preimage writes them back and validation
      // compares a fresh encoding with them.
      view.size_profile = ReadSizeProfile{*profile, common::Bytes(f.bytes.begin(), f.bytes.end())};
      return MUROK_OK;
    }
    default: return MUROK_OK;
  }
}

// The checks on the artifact as a whole, in their order.
MurokErrorCode check_artifact(const TransferTxArtifactView& view, bool has_header, std::uint64_t artifact_bytes) {
  const ProofHeaderValues& h = view.header;
  // A missing header has its own code, INVALID_ARG; the checks below all answer DOMAIN.
  if (!has_header) return MUROK_MP_ERR_INVALID_ARG;
  if (h.version != kProofHeaderVersion || (h.parameter_set != 1 && h.parameter_set != kDefaultParameterSet) ||
      h.ring_size != kRingMembers) {
    return MUROK_MP_ERR_DOMAIN;
  }
  // Each input has one ring and one linking tag: an input count of 2 needs two fields 10 and two
  // fields 11. This relies on the lists having been cut to the current message.
  if (h.input_count != view.rings.size() || h.input_count != view.linking_tags.size()) return MUROK_MP_ERR_DOMAIN;
  if (h.output_count != view.outputs.size()) return MUROK_MP_ERR_DOMAIN;
  if (view.compact_proof.empty()) return MUROK_MP_ERR_DOMAIN;
  // The compact proof is required for every proof system, the native proof only when the header
  // names the native one.
  if (h.proof_system == kProofSystemNative && view.native_proof.empty()) return MUROK_MP_ERR_DOMAIN;
  if (view.artifact_digest.size() != kDigestBytes) return MUROK_MP_ERR_DOMAIN;
  if (!validate_artifact_size_profile(view, artifact_bytes)) return MUROK_MP_ERR_DOMAIN;
  return MUROK_OK;
}

// Adds payload lengths only, without the tag and length that precede each part on the wire.
template <typename List>
std::uint64_t total_size(const List& parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.size();
  return total;
}

// The scheme of every output in order; `visit(scheme)` returns false to stop.
template <typename Visit>
MurokErrorCode for_each_output_scheme(const TransferTxArtifactView& view, Visit&& visit) {
  for (const common::Bytes& output : view.outputs) {
    auto scheme = encrypted_output_note_scheme(output);
    if (!scheme) return scheme.error();
    // Outputs after a stop are not read, so an error in one of them goes unreported; an error
    // before the stop is returned.
    if (!visit(output, *scheme)) break;
  }
  return MUROK_OK;
}

}  // namespace

// Starts from a fresh view, and on failure the partly filled view is dropped.
// read_transfer_tx_artifact does the same work in a view the caller can reuse.
Expected<TransferTxArtifactView> decode_transfer_tx_artifact(common::ByteSpan artifact) {
  TransferTxArtifactView view;
  if (MurokErrorCode rc = read_transfer_tx_artifact(artifact, view); rc != MUROK_OK) return std::unexpected(rc);
  return view;
}

MurokErrorCode read_transfer_tx_artifact(common::ByteSpan artifact, TransferTxArtifactView& view) {
  // Returns before the view is touched, so it still holds the previous artifact. After other
  // failures it may be partly filled, so callers must look at the code first.
  if (artifact.empty()) return MUROK_MP_ERR_INVALID_ARG;
  // Every field starts absent; the byte strings keep their space.
  view.header_raw.clear();
  view.header = {};
  for (common::Bytes* bytes : {&view.compact_proof, &view.native_proof, &view.extra_public_data,
                               &view.action_commitment, &view.artifact_digest})
    bytes->clear();
  view.fee_block.reset();
  view.size_profile.reset();
  RepeatedCounts counts;
  bool has_header = false;
  MurokErrorCode rc = proto_wire::for_each_field(
      artifact, [&](const Field& f) { return read_artifact_field(f, view, counts, has_header); });
  // Drops entries left from an earlier, longer artifact, and must come before check_artifact,
  // which compares these sizes with the header. A view that held three outputs and now reads one
  // would otherwise still report three.
  view.rings.resize(counts.rings);
  view.linking_tags.resize(counts.linking_tags);
  view.outputs.resize(counts.outputs);
  if (rc == MUROK_OK) rc = check_artifact(view, has_header, artifact.size());
  return rc;
}

namespace {

// The bytes a length-delimited field of `payload` bytes takes (tag, length, payload).
std::size_t bytes_field_size(std::uint32_t field, std::size_t payload) {
  constexpr std::uint64_t kLengthDelimited = 2;
  // Field 30 with 200 bytes: the tag is 30 * 8 + 2 = 242, which takes two bytes, the length 200
  // takes two more, so the field takes 204.
  return common::protowire::varint_length(std::uint64_t(field) << 3 | kLengthDelimited) +
         common::protowire::varint_length(payload) + payload;
}

// Visits the preimage's fields before the size profile, in order, as (field number, bytes).
template <typename Visit>
void for_each_preimage_head_field(const TransferTxArtifactView& view, Visit&& visit) {
  // The header is written even when empty, and the fee block whenever it is present; the last
  // three fields are written only when not empty.
  visit(kHeader, view.header_raw);
  for (const common::Bytes& ring : view.rings) visit(kRing, ring);
  for (const common::Bytes& tag : view.linking_tags) visit(kLinkingTag, tag);
  for (const common::Bytes& output : view.outputs) visit(kOutput, output);
  if (view.fee_block) visit(kFeeBlock, *view.fee_block);
  for (const auto& [number, bytes] : {std::pair{kNativeProof, &view.native_proof},
                                      std::pair{kExtraPublicData, &view.extra_public_data},
                                      std::pair{kActionCommitment, &view.action_commitment}}) {
    if (!bytes->empty()) visit(number, *bytes);
  }
}

// The size of encode_transfer_artifact_public_preimage(view), without encoding it: the preimage
// holds the native proof, megabytes that a size check has no reason to copy.
std::size_t public_preimage_size(const TransferTxArtifactView& view) {
  std::size_t size = 0;
  // Walks the same fields as public_preimage_pieces, so size and bytes agree. The size profile is
  // added apart from the walk in both functions, and a change to one must be made in the other.
  for_each_preimage_head_field(
      view, [&](std::uint32_t field, const common::Bytes& bytes) { size += bytes_field_size(field, bytes.size()); });
  if (view.size_profile) size += bytes_field_size(kSizeProfile, view.size_profile->raw.size());
  return size;
}

// Field 30 and field 50, each when not empty: the artifact is the preimage followed by these.
common::Bytes encode_tail(const TransferTxArtifactView& view) {
  common::ByteWriter out;
  if (!view.compact_proof.empty()) wire_push_bytes_field(out, kCompactProof, view.compact_proof);
  if (!view.artifact_digest.empty()) wire_push_bytes_field(out, kDigest, view.artifact_digest);
  return out.take();
}

void append(common::Bytes& out, common::ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Must follow encode_tail field for field, conditions included, or the size of the whole artifact
// comes out wrong.
std::size_t tail_size(const TransferTxArtifactView& view) {
  std::size_t size = 0;
  if (!view.compact_proof.empty()) size += bytes_field_size(kCompactProof, view.compact_proof.size());
  if (!view.artifact_digest.empty()) size += bytes_field_size(kDigest, view.artifact_digest.size());
  return size;
}

}  // namespace

common::Bytes encode_transfer_artifact_public_preimage(const TransferTxArtifactView& view) {
  const proofs::PreimagePieces pieces = public_preimage_pieces(view);
  common::Bytes out;
  // The size is exact, so the appends below do not reallocate.
  out.reserve(pieces.size);
  pieces.for_each([&out](common::ByteSpan piece) { append(out, piece); });
  return out;
}

// The result refers to view, which must outlive it and stay unchanged, since the size is computed
// now and the bytes are read later. Each field yields two pieces, its tag with length and then its
// payload, and the payload is passed from the view without a copy.
proofs::PreimagePieces public_preimage_pieces(const TransferTxArtifactView& view) {
  return {public_preimage_size(view), [&view](const std::function<void(common::ByteSpan)>& piece) {
            const auto field = [&piece](std::uint32_t number, common::ByteSpan bytes) {
              // Room for two varints of the longest kind, the tag and the length. This buffer ends
              // with the field, so a receiver must use or copy the piece during the call.
              common::ByteWriter header(2 * common::protowire::kMaxVarintBytes);
              common::protowire::wire_push_key(header, number, common::protowire::WireType::kBytes);
              common::protowire::wire_push_varint(header, bytes.size());
              piece(header.view());
              piece(bytes);
            };
            for_each_preimage_head_field(view, field);
            if (view.size_profile) field(kSizeProfile, view.size_profile->raw);
          }};
}

common::Bytes encode_transfer_tx_artifact(const TransferTxArtifactView& view) {
  common::Bytes out;
  append_transfer_tx_artifact(out, view);
  return out;
}

std::size_t transfer_tx_artifact_size(const TransferTxArtifactView& view) {
  return public_preimage_size(view) + tail_size(view);
}

// Adds to what out already holds. out must not be one of the view's own byte strings, because it
// grows while they are read.
void append_transfer_tx_artifact(common::Bytes& out, const TransferTxArtifactView& view) {
  out.reserve(out.size() + transfer_tx_artifact_size(view));
  public_preimage_pieces(view).for_each([&out](common::ByteSpan piece) { append(out, piece); });
  append(out, encode_tail(view));
}

common::Bytes encode_proof_header_from_request(const TransferProofRequestView& request, std::uint32_t proof_system) {
  common::ByteWriter out(128);
  wire_push_varint_field(out, kHeaderVersion, kProofHeaderVersion);
  wire_push_varint_field(out, kHeaderNetworkId, request.network_id);
  // Zero in the request means the default set. The default is written out, so the header names the
  // set in use.
  wire_push_varint_field(out, kHeaderParameterSet,
                         request.parameter_set == 0 ? kDefaultParameterSet : request.parameter_set);
  // An absent identifier is left out, and read_header then reports it as absent. Both identifiers
  // share one encoding, as they do in read_header.
  if (request.crs_id) wire_push_bytes_field(out, kHeaderCrsId, proto_wire::encode_asset_id(*request.crs_id));
  wire_push_varint_field(out, kHeaderStatementWord, request.statement_word);
  wire_push_varint_field(out, kHeaderRingSize, kRingMembers);
  wire_push_varint_field(out, kHeaderInputCount, request.inputs.size());
  wire_push_varint_field(out, kHeaderOutputCount, request.outputs.size());
  wire_push_bytes_field(out, kHeaderAssetId, proto_wire::encode_asset_id(request.fee_asset()));
  wire_push_varint_field(out, kHeaderFee, request.effective_fee());
  wire_push_varint_field(out, kHeaderProofSystem, proof_system);
  return out.take();
}

common::Bytes encode_artifact_size_profile(const ArtifactSizeProfile& profile) {
  // counts_of hands out writable pointers, so it needs a copy of the const profile.
  ArtifactSizeProfile copy = profile;
  common::ByteWriter out(kSizeProfileFields * 6);
  wire_push_varint_field(out, 1, copy.schema_version);
  std::uint32_t number = 2;
  for (const std::uint64_t* count : counts_of(copy)) wire_push_varint_field(out, number++, *count);
  return out.take();
}

// Both totals come from the caller. During validation they already include the size profile field
// itself, since it is part of the preimage and of the artifact.
ArtifactSizeProfile transfer_artifact_profile_from_view(const TransferTxArtifactView& view,
                                                        std::uint64_t public_preimage_bytes,
                                                        std::uint64_t artifact_bytes) {
  ArtifactSizeProfile p;
  p.artifact_bytes = artifact_bytes;
  p.public_preimage_bytes = public_preimage_bytes;
  p.compact_proof_bytes = view.compact_proof.size();
  p.native_proof_bytes = view.native_proof.size();
  p.extra_public_data_bytes = view.extra_public_data.size();
  p.action_commitment_bytes = view.action_commitment.size();
  p.input_rings_bytes = total_size(view.rings);
  p.linking_tags_bytes = total_size(view.linking_tags);
  p.outputs_bytes = total_size(view.outputs);
  p.fee_block_bytes = view.fee_block ? view.fee_block->size() : 0;
  p.header_bytes = view.header_raw.size();
  p.artifact_digest_bytes = view.artifact_digest.size();
  // The profile counts its own length, which depends on the varint that holds it.
  p.size_profile_bytes = 0;
  // Encodes until the length stops changing. If the other fields take 126 bytes, a one-byte count
  // would make 128, which itself needs two bytes, so the length settles at 129.
  for (int i = 0; i < kSizeProfileEncodings; ++i) {
    const std::uint64_t length = encode_artifact_size_profile(p).size();
    if (length == p.size_profile_bytes) break;
    p.size_profile_bytes = length;
  }
  return p;
}

bool validate_artifact_size_profile(const TransferTxArtifactView& view, std::uint64_t artifact_bytes) {
  // The profile is optional, and an artifact without one passes.
  if (!view.size_profile) return true;
  const ReadSizeProfile& read = *view.size_profile;
  if (read.values.size_profile_bytes != read.raw.size()) return false;
  // Only the exact encoding this code writes is accepted. That refuses what the reader lets
  // through: repeated fields, another order, overlong varints and fields above 14.
  if (encode_artifact_size_profile(read.values) != read.raw) return false;
  // The last step measures the view itself, so a well-formed profile with one wrong count still
  // fails.
  return transfer_artifact_profile_from_view(view, public_preimage_size(view), artifact_bytes) == read.values;
}

Expected<bool> artifact_has_dev_mirror_output(const TransferTxArtifactView& view) {
  bool found = false;
  const MurokErrorCode rc = for_each_output_scheme(view, [&](const common::Bytes&, std::uint32_t scheme) {
    // The walk ends at the first match, so a later output cannot overwrite a true result. Without
    // outputs the answer is false.
    found = scheme == kNoteSchemeDevMirror;
    return !found;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return found;
}

Expected<bool> artifact_all_outputs_use_ml_kem(const TransferTxArtifactView& view) {
  // No outputs gives false, not the true that an empty list would otherwise yield.
  bool all = !view.outputs.empty();
  const MurokErrorCode rc = for_each_output_scheme(view, [&](const common::Bytes& output, std::uint32_t scheme) {
    // The walk ends at the first output that fails, so true remains only when every output passed.
    all = !output.empty() && scheme == kNoteSchemeMlKem768;
    return all;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return all;
}

}  // namespace murok::codec
