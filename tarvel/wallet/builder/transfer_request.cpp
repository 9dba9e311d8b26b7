/*
 * Encodes the proof-generation request of a version-3 transfer in protobuf wire format and reads
 * the prover's response. The caller first builds one destination per output under the asset id of
 * the input; write_transfer_proof_gen_request then joins these with the real input, the ring
 * commitments, the fee block, the alignment data and the prover options. The asset, crs and action
 * ids go both into the alignment digest and into the request, so the two must come from the same
 * values. Both response readers share read_response_head. Nothing here keeps state between calls.
 */
#include "tarvel/wallet/builder/transfer_request.h"

#include <algorithm>

#include "common/strconv.h"
#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {
namespace {

// Hashed into the action id, which enters both the alignment digest and field 32, so changing one
// character changes both.
constexpr std::string_view kActionIdLabel = "Tarvel Murok v3 wallet transfer action v1";
// This tag and the two markers below travel verbatim in the extra data and are not part of the
// digest.
constexpr std::string_view kAlignmentBuildTag = "buildfix14cr5o-native-proof-transcript-alignment-v1";
constexpr std::string_view kAlignmentMarker = "TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1";
constexpr std::string_view kDiagnosticsMarker = "TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1";
// Sized so that neither buffer regrows in the common case (64 ring members of about 2,200 bytes).
constexpr std::size_t kRequestCapacity = 4096;

// Serves plain and wiped buffers alike. `data` must not point into `out`: inserting a vector's own
// range into itself is undefined.
template <typename Buffer>
void append(Buffer& out, common::ByteSpan data) {
  out.insert(out.end(), data.begin(), data.end());
}

// The status and message fields read before the artifact, or before the end.
struct ResponseHead {
  // Stays 0 when the response has no status field, so an absent status and an explicit 0 look the
  // same to the callers.
  std::uint64_t status = 0;
  std::string message;
  std::optional<common::Bytes> artifact;
};

// A repeated status or message overwrites the earlier one, so the last before the artifact counts.
common::Result<ResponseHead> read_response_head(common::ByteSpan response) {
  auto fields = parse_proto_fields(response);
  if (!fields) return common::fail(fields.error());
  ResponseHead head;
  for (ProtoField& field : *fields) {
    if (field.num == 1) head.status = field.u;
    if (field.num == 2) head.message.assign(field.bytes.begin(), field.bytes.end());
    // The first artifact ends the reading: a status or message placed after it is not seen.
    if (field.num == 10) {
      head.artifact = std::move(field.bytes);
      break;
    }
  }
  return head;
}

}  // namespace

Hash32 wallet_transfer_action_id() { return primitives::sha256(common::as_bytes(kActionIdLabel)); }

// An all-zero id stands for the native asset; any other id is used as it is.
Hash32 transfer_asset_id(const OwnedOutput& input) {
  const bool zero = common::is_all_zero(input.murok_asset_id);
  return zero ? murokconsensus::native_asset_id() : Hash32(input.murok_asset_id);
}

// Depends on constants alone, so the options are the same for each transfer; the ring size fills
// both field 2 and field 3.
common::Bytes build_prover_options() {
  common::Bytes out;
  proto_append_varint_field(out, 1, 1);
  proto_append_varint_field(out, 2, kMurokRingSize);
  proto_append_varint_field(out, 3, kMurokRingSize);
  proto_append_varint_field(out, 7, 1);
  return out;
}

// The parts are hashed after the label with no lengths or separators between them, so callers must
// keep their order and use fixed widths; otherwise different parts could give the same seed. The
// result is deterministic.
common::Bytes encode_commitment_from_seed(std::span<const common::ByteSpan> parts) {
  primitives::Sha256 hash;
  hash.update(common::as_bytes(kCommitmentSeedLabel));
  for (common::ByteSpan part : parts) hash.update(part);
  const Hash32 seed = hash.finish();
  const common::WipedBytes vector = encode_encoded_poly_vec2_from_seed(seed);
  common::Bytes out;
  out.reserve(vector.size() + 4);
  proto_append_bytes_field(out, 1, vector);
  return out;
}

common::Bytes build_fee_block(std::uint64_t fee, common::ByteSpan commitment) {
  common::Bytes out;
  // 16 bytes cover the framing: up to 11 for the fee (tag and a ten-byte varint), 3 for the
  // commitment's tag and two-byte length, 2 for field 4.
  out.reserve(commitment.size() + 16);
  proto_append_varint_field(out, 1, fee);
  proto_append_bytes_field(out, 2, commitment);
  proto_append_varint_field(out, 4, 1);
  return out;
}

// The commitment follows from asset id and fee alone (32 and 8 bytes after the label), with no
// randomness, so whoever knows both can recompute it.
common::Bytes build_transfer_fee_block(std::uint64_t fee, const Hash32& asset_id) {
  const auto fee_le = uint64_to_le(fee);
  const common::ByteSpan parts[] = {common::as_bytes(kFeeCommitmentLabel), asset_id, fee_le};
  return build_fee_block(fee, encode_commitment_from_seed(parts));
}

// Integers are written as 8 little-endian bytes, so their order and width are part of the digest.
Hash32 alignment_digest(std::span<const ResolvedInput> inputs, std::size_t output_count, std::uint64_t fee,
                        const Hash32& asset_id, const Hash32& crs_id, const Hash32& action_id) {
  common::ByteWriter preimage(1024);
  preimage.text(kAlignmentLabel).u8(0).bytes(asset_id).bytes(crs_id).bytes(action_id);
  preimage.u64le(kMurokParameterSet).u64le(kMurokRingSize).u64le(inputs.size()).u64le(output_count).u64le(fee);
  // Input details enter only for exactly one input; for another number only the count does. A ring
  // of 64 adds 16 + 64 * 8 = 528 bytes, and its member order matters.
  if (inputs.size() == 1) {
    const ResolvedInput& input = inputs.front();
    preimage.u64le(input.output.gidx).bytes(input.output.murok_raw_commitment);
    if (!input.ring.members.empty()) {
      preimage.u64le(input.ring.real_index).u64le(input.ring.members.size());
      for (std::uint64_t member : input.ring.members) preimage.u64le(member);
    }
  }
  return primitives::sha256d(preimage.view());
}

common::Bytes cr5o_transcript_alignment_extra_data(const Hash32& crs_id, const Hash32& digest) {
  common::Bytes out;
  out.reserve(280);
  proto_append_bytes_field(out, 1, common::as_bytes(kAlignmentBuildTag));
  proto_append_bytes_field(out, 2, common::as_bytes(kAlignmentMarker));
  proto_append_bytes_field(out, 3, common::as_bytes(kDiagnosticsMarker));
  proto_append_bytes_field(out, 4, common::as_bytes(kAlignmentLabel));
  proto_append_bytes_field(out, 5, crs_id);
  proto_append_bytes_field(out, 6, digest);
  proto_append_varint_field(out, 7, kMurokParameterSet);
  proto_append_varint_field(out, 8, kMurokRingSize);
  return out;
}

common::Result<common::WipedBytes> build_transfer_destination(const Recipient& output, const Hash32& asset_id,
                                                              const DestinationSecrets& secrets) {
  // Field 4 carries the vector of M exactly as the library derived it: its first field 1.
  auto commitment_fields = parse_proto_fields(secrets.membership_commitment);
  if (!commitment_fields) return common::fail(commitment_fields.error());
  // Wire type 2 is a length-delimited field; a field 1 of another type is passed over.
  const auto vector = std::ranges::find_if(*commitment_fields, [](const ProtoField& f) { return f.num == 1 && f.wire == 2; });
  if (vector == commitment_fields->end()) return common::fail("bad membership commitment");

  const common::Bytes key_message = recipient_key_message(output.mlkem_public_key);
  // Field 4 is the key message followed by the vector, so it begins with the same bytes as field
  // 1.
  common::Bytes binding_bytes = key_message;
  append(binding_bytes, vector->bytes);
  const common::WipedBytes sealed_binding = build_murok_v3_destination_binding(
      output.mlkem_public_key, {}, secrets.spend_secret, secrets.same_witness_seed, secrets.masking_seed);

  common::WipedBytes out;
  out.reserve(key_message.size() + binding_bytes.size() + sealed_binding.size() + secrets.membership_commitment.size() + 64);
  proto_append_bytes_field(out, 1, key_message);
  proto_append_bytes_field(out, 2, proto_bytes_value(asset_id));
  proto_append_varint_field(out, 3, output.amount);
  proto_append_bytes_field(out, 4, binding_bytes);
  proto_append_bytes_field(out, 5, sealed_binding);
  if (!secrets.membership_commitment.empty()) proto_append_bytes_field(out, 10, secrets.membership_commitment);
  return out;
}

// Expects an output that passed is_murok_v3_spendable, since no length is checked here. The ring
// must already be built, because field 3 takes its real_index.
common::WipedBytes build_transfer_real_input(const ResolvedInput& input, const Hash32& asset_id) {
  const OwnedOutput& o = input.output;
  common::Bytes note;
  proto_append_bytes_field(note, 2, proto_bytes_value(asset_id));
  proto_append_varint_field(note, 3, o.amount);
  proto_append_bytes_field(note, 4, o.murok_raw_commitment);

  common::WipedBytes witness;
  proto_append_varint_field(witness, 1, 1);
  proto_append_bytes_field(witness, 2, o.murok_spend_secret);

  // The two seeds are joined without a separator, same-witness seed first. With 32 bytes each the
  // second starts at byte 32, so a wrong length or order would shift both.
  common::WipedBytes seeds(o.murok_same_witness_seed.begin(), o.murok_same_witness_seed.end());
  append(seeds, o.murok_masking_seed);

  common::WipedBytes out;
  out.reserve(note.size() + witness.size() + seeds.size() + 32);
  proto_append_bytes_field(out, 1, note);
  proto_append_bytes_field(out, 2, witness);
  proto_append_varint_field(out, 3, input.ring.real_index);
  proto_append_bytes_field(out, 4, seeds);
  return out;
}

// parts.input must not be null. Ring commitments are written in the order given, which must match
// ring.members because real_index is a position in that list.
common::WipedBytes write_transfer_proof_gen_request(const TransferRequestParts& parts) {
  const ResolvedInput& input = *parts.input;
  const Hash32 asset_id = transfer_asset_id(input.output);
  const Hash32 crs_id = murokconsensus::default_murok_crs_id();
  const Hash32 action_id = wallet_transfer_action_id();

  common::Bytes ring_set;
  std::size_t ring_bytes = 0;
  for (const common::Bytes& member : parts.ring_commitments) ring_bytes += member.size() + 4;
  ring_set.reserve(ring_bytes);
  for (const common::Bytes& member : parts.ring_commitments) proto_append_bytes_field(ring_set, 1, member);

  const Hash32 digest =
      alignment_digest(std::span(&input, 1), parts.output_count, parts.fee, asset_id, crs_id, action_id);

  common::WipedBytes out;
  std::size_t destination_bytes = 0;
  // Field 20 needs a two-byte tag (20 * 8 + 2 = 162, above 127), so 4 bytes cover tag and length
  // for destinations up to 16,383 bytes.
  for (const common::WipedBytes& d : parts.destinations) destination_bytes += d.size() + 4;
  out.reserve(std::max(kRequestCapacity, ring_set.size() + destination_bytes + 8192));
  proto_append_varint_field(out, 1, 1);
  proto_append_varint_field(out, 2, kMurokNetworkId);
  proto_append_varint_field(out, 3, kMurokParameterSet);
  proto_append_bytes_field(out, 4, proto_bytes_value(crs_id));
  proto_append_varint_field(out, 5, 0);
  proto_append_bytes_field(out, 10, build_transfer_real_input(input, asset_id));
  proto_append_bytes_field(out, 11, ring_set);
  for (const common::WipedBytes& destination : parts.destinations) proto_append_bytes_field(out, 20, destination);
  proto_append_varint_field(out, 21, parts.fee);
  proto_append_bytes_field(out, 22, proto_bytes_value(asset_id));
  proto_append_bytes_field(out, 23, build_transfer_fee_block(parts.fee, asset_id));
  // Fields go out in call order, 32 ahead of 30; sorting them would change the request's bytes.
  proto_append_bytes_field(out, 32, action_id);
  proto_append_bytes_field(out, 30, cr5o_transcript_alignment_extra_data(crs_id, digest));
  proto_append_bytes_field(out, 40, build_prover_options());
  return out;
}

common::Result<common::Bytes> parse_transfer_proof_gen_response(common::ByteSpan response) {
  auto head = read_response_head(response);
  if (!head) return common::fail(head.error());
  if (!head->artifact) {
    return common::fail("murok proof generation returned no artifact: status={} message={}", head->status,
                        common::quote(head->message));
  }
  // Parsed only as a check, and before the status: a malformed artifact reports its parse error
  // even when the status is also a refusal.
  if (auto summary = muroknative::parse_murok_artifact_summary(*head->artifact); !summary) {
    return common::fail(summary.error());
  }
  // 0 and 1 both pass. A status of 7 with a well-formed artifact ends here as a rejection.
  if (head->status != 0 && head->status != 1) {
    return common::fail("murok proof generation rejected: status={} message={}", head->status,
                        common::quote(head->message));
  }
  return std::move(*head->artifact);
}

// Best effort for error texts: an empty or unparsable response, or status 0 without a message,
// gives an empty string instead of an error. Status 1 is still reported, although the parser above
// accepts it.
std::string transfer_proof_status_detail(common::ByteSpan response) {
  if (response.empty()) return {};
  auto head = read_response_head(response);
  if (!head || (head->status == 0 && head->message.empty())) return {};
  return fmt::format("native_status={} native_message={}", head->status, common::quote(head->message));
}

}  // namespace tarvel::wallet
