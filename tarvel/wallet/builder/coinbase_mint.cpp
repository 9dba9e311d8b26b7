/*
 * Assembles the artifact of a coinbase mint: one output note sealed to an ML-KEM key, with its
 * public sections, hashes and size profile. build_coinbase_mint_artifact_v3 drives the other
 * functions and gathers their results in MintSections. The commitment comes first because the
 * encryption context, the payload and the note all contain it; the marker and digest follow once
 * the note is complete. The size profile comes last, as it measures the finished sections.
 * Derivation and encryption go through MurokMintLibrary, so a caller can supply its own functions.
 */
#include "tarvel/wallet/builder/coinbase_mint.h"

#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/size_profile.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {
namespace {

// The labels are raw input to the context hash, the marker hash and the fee commitment's seed, so
// editing one character changes the resulting artifact.
constexpr std::string_view kContextLabel = "Tarvel-Murok-Coinbase-NoteEncryptionContext-v1";
constexpr std::string_view kMarkerLabel = "Tarvel Murok coinbase compact proof marker v1";
constexpr std::string_view kZeroFeeSeedLabel = "Tarvel Murok v3 coinbase zero fee";
constexpr std::uint64_t kProofKind = 1;
constexpr std::size_t kMaxProfileRounds = 16;

// The digest is taken over these serialized bytes, so field order and explicitly written zeros
// matter as much as the values.
common::Bytes build_proof_header(std::uint32_t network_id, std::uint64_t header_value5, const Hash32& asset_id) {
  common::Bytes out;
  proto_append_varint_field(out, 1, 1);
  proto_append_varint_field(out, 2, network_id);
  proto_append_varint_field(out, 3, kMurokParameterSet);
  proto_append_bytes_field(out, 4, proto_bytes_value(murokconsensus::default_murok_crs_id()));
  proto_append_varint_field(out, 5, header_value5);
  proto_append_varint_field(out, 6, kMurokRingSize);
  proto_append_varint_field(out, 7, 0);
  proto_append_varint_field(out, 8, 1);
  proto_append_bytes_field(out, 9, proto_bytes_value(asset_id));
  proto_append_varint_field(out, 10, 0);
  proto_append_varint_field(out, 11, kProofKind);
  return out;
}

common::Bytes build_encrypted_output_note_mlkem(common::ByteSpan commitment, common::ByteSpan kem_ciphertext,
                                                common::ByteSpan ciphertext, const Hash32& asset_id,
                                                const Hash32& context) {
  common::Bytes out;
  // The 128 spare bytes leave room for the two 32-byte hashes, the field keys and the length
  // varints.
  out.reserve(commitment.size() + kem_ciphertext.size() + ciphertext.size() + 128);
  proto_append_bytes_field(out, 1, proto_bytes_value(asset_id));
  proto_append_bytes_field(out, 2, commitment);
  proto_append_varint_field(out, 6, 1);
  proto_append_bytes_field(out, 7, kem_ciphertext);
  proto_append_bytes_field(out, 8, ciphertext);
  proto_append_bytes_field(out, 9, context);
  return out;
}

// The sections of a mint artifact besides its size profile.
struct MintSections {
  common::Bytes header, note, fee_block, extra;
  Hash32 mint_id{}, marker{}, digest{};
};

// The public preimage with `profile` as its field 51 (left out while empty).
common::Bytes public_preimage(const MintSections& m, common::ByteSpan profile) {
  // The artifact starts as this serialization without a profile, so a field added here also
  // appears there and in the measured lengths.
  common::Bytes out;
  proto_append_bytes_field(out, 1, m.header);
  proto_append_bytes_field(out, 20, m.note);
  proto_append_bytes_field(out, 21, m.fee_block);
  proto_append_bytes_field(out, 40, m.extra);
  proto_append_bytes_field(out, 41, m.mint_id);
  if (!profile.empty()) proto_append_bytes_field(out, 51, profile);
  return out;
}

// Gets the full size of a length-delimited field by encoding its key and length into a scratch
// buffer. Field 51 has key 51 x 8 + 2 = 410, two varint bytes; with a 32-byte payload and a
// one-byte length that makes 35.
std::size_t bytes_field_length(std::uint32_t field, std::size_t payload) {
  common::Bytes key;
  append_proto_varint(key, std::uint64_t{field} << 3 | 2);
  append_proto_varint(key, payload);
  return key.size() + payload;
}

// The profile states its own length and the lengths of the artifact and preimage that contain it:
// iterate until its encoding no longer changes (16 rounds at most; the last encoding otherwise).
common::Bytes size_profile_fixed_point(const MintSections& m, std::size_t artifact_without_profile) {
  // Starts empty, so the first round's lengths are provisional. The previous encoding affects the
  // values through its length alone: once a round keeps that length, the next one reproduces the
  // same bytes and the loop ends.
  common::Bytes profile;
  for (std::size_t round = 0; round < kMaxProfileRounds; ++round) {
    const muroknative::MurokArtifactSizeProfile values{
        .schema_version = muroknative::kSizeProfileSchemaVersion,
        .artifact_bytes = artifact_without_profile + bytes_field_length(51, profile.size()),
        .public_preimage_bytes = public_preimage(m, profile).size(),
        .compact_proof_bytes = m.marker.size(),
        .native_proof_bytes = 0,
        .extra_public_data_bytes = m.extra.size(),
        .action_commitment_bytes = m.mint_id.size(),
        .input_rings_bytes = 0,
        .linking_tags_bytes = 0,
        .outputs_bytes = m.note.size(),
        .fee_block_bytes = m.fee_block.size(),
        .header_bytes = m.header.size(),
        .artifact_digest_bytes = m.digest.size(),
        .size_profile_bytes = profile.size(),
    };
    common::Bytes next = muroknative::encode_murok_artifact_size_profile(values);
    if (next == profile) break;
    profile = std::move(next);
  }
  return profile;
}

}  // namespace

// Binds the two steps to the murokffi functions; tests fill the same members with their own.
MurokMintLibrary MurokMintLibrary::linked() {
  return {.derive_membership_commitment = murokffi::derive_membership_commitment_v19,
          .encrypt_note = murokffi::encrypt_note_ml_kem_768_aead_v1};
}

// The result goes into the note context, the marker, the digest and field 40 of the artifact, so
// all four have to use the same bytes.
common::Bytes build_coinbase_mint_extra(std::uint64_t amount, const Hash32& asset_id) {
  common::Bytes out;
  proto_append_bytes_field(out, 1, common::as_bytes(kCoinbaseMintTag));
  proto_append_varint_field(out, 2, amount);
  proto_append_bytes_field(out, 3, proto_bytes_value(asset_id));
  return out;
}

Hash32 build_coinbase_note_context(std::uint32_t network_id, std::uint64_t header_value5, std::uint64_t output_index,
                                   common::ByteSpan commitment, const Hash32& mint_id, const Hash32& asset_id,
                                   common::ByteSpan mint_extra) {
  common::ByteWriter preimage(commitment.size() + mint_extra.size() + 192);
  preimage.text(kContextLabel).u32le(network_id).u64le(header_value5).u64le(output_index).bytes(asset_id);
  // Each of these parts is preceded by its length, so bytes cannot move between neighbours
  // unnoticed: "ab" then "c" and "a" then "bc" would otherwise hash alike.
  for (common::ByteSpan part : {common::ByteSpan(mint_id), commitment, mint_extra}) {
    preimage.u64le(part.size()).bytes(part);
  }
  return primitives::sha256(preimage.view());
}

common::WipedBytes build_canonical_note_payload(std::uint64_t amount, common::ByteSpan commitment,
                                                common::ByteSpan memo, const Hash32& asset_id) {
  common::WipedBytes out;
  // This is the final length: 32 for the asset id and 3 x 8 for the amount and the two length
  // fields. Reserving it up front keeps the buffer, which may carry secret material in the memo,
  // from being reallocated as it grows.
  out.reserve(kNotePayloadMagic.size() + 32 + 24 + commitment.size() + memo.size());
  const auto append = [&](common::ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); };
  append(common::as_bytes(kNotePayloadMagic));
  append(asset_id);
  append(uint64_to_le(amount));
  append(uint64_to_le(commitment.size()));
  append(commitment);
  append(uint64_to_le(memo.size()));
  append(memo);
  return out;
}

// Returns the serialized artifact, or an error for a zero amount, a recipient key of the wrong
// length, a failed library call or a result that does not parse. Each call draws a new witness
// from `random`.
common::Result<common::Bytes> build_coinbase_mint_artifact_v3(std::uint64_t amount, common::ByteSpan recipient_key,
                                                              std::uint64_t output_index, std::uint32_t network_id,
                                                              std::uint64_t header_value5, common::RandomSource& random,
                                                              const MurokMintLibrary& library) {
  if (amount == 0) return common::fail("coinbase mint amount must be > 0");
  if (recipient_key.size() != kMlkemPublicKeyBytes) {
    return common::fail("coinbase recipient requires ML-KEM-768 public key: got={} want={}", recipient_key.size(),
                        kMlkemPublicKeyBytes);
  }
  const Hash32 asset_id = murokconsensus::native_asset_id();
  const MurokV3Witness witness = new_murok_v3_witness(random);
  // Zero stands for network 1. The replacement has to happen before the context and the header are
  // built, since both record the id.
  if (network_id == 0) network_id = 1;
  // The binding is derived from the witness secrets and travels as the memo of the encrypted
  // payload. Its secret arguments start with the spend secret, whereas the commitment call below
  // takes the seed first.
  const common::WipedBytes binding = build_murok_v3_destination_binding(
      recipient_key, {}, witness.spend_secret, witness.same_witness_seed, witness.masking_seed);
  murokffi::Response commitment = library.derive_membership_commitment(witness.same_witness_seed, witness.spend_secret);
  if (!commitment.status) return common::wrapf(commitment.status.error(), "derive coinbase output membership commitment");

  MintSections m;
  m.extra = build_coinbase_mint_extra(amount, asset_id);
  m.mint_id = murokconsensus::coinbase_mint_action_commitment(amount);
  // The same context is passed to the encryption and written into field 9 of the note, so it is
  // computed once and reused.
  const Hash32 context =
      build_coinbase_note_context(network_id, header_value5, output_index, commitment.bytes, m.mint_id, asset_id, m.extra);
  const common::WipedBytes payload = build_canonical_note_payload(amount, commitment.bytes, binding, asset_id);
  auto sealed = library.encrypt_note(recipient_key, payload, context);
  if (!sealed.status) return common::fail(sealed.status.error());

  m.note = build_encrypted_output_note_mlkem(commitment.bytes, sealed.bytes.kem_ciphertext,
                                             sealed.bytes.sealed_payload, asset_id, context);
  m.header = build_proof_header(network_id, header_value5, asset_id);
  // Covers the complete note, ciphertexts included, so it can be computed only after sealing. The
  // digest below then takes in the marker.
  m.marker = primitives::Sha256().update(common::as_bytes(kMarkerLabel)).update(m.note).update(m.extra).finish();
  m.digest = primitives::Sha256()
                 .update(m.header)
                 .update(m.note)
                 .update(m.extra)
                 .update(m.mint_id)
                 .update(m.marker)
                 .finish();
  // Both the zero fee and the label are constants, so the fee block does not depend on the amount,
  // the recipient or the witness.
  const common::ByteSpan zero_fee_seed[] = {common::as_bytes(kZeroFeeSeedLabel)};
  m.fee_block = build_fee_block(0, encode_commitment_from_seed(zero_fee_seed));

  common::Bytes artifact = public_preimage(m, {});
  // Counts fields 30 and 50 before they are appended, because the profile must state the length of
  // the whole artifact. With 32-byte hashes they add 35 bytes each, 70 together.
  const std::size_t without_profile =
      artifact.size() + bytes_field_length(30, m.marker.size()) + bytes_field_length(50, m.digest.size());
  const common::Bytes profile = size_profile_fixed_point(m, without_profile);
  // Field 51 goes directly after the preimage fields, so the artifact begins with exactly the
  // public preimage that the profile measured. The marker and digest come after it.
  proto_append_bytes_field(artifact, 51, profile);
  proto_append_bytes_field(artifact, 30, m.marker);
  proto_append_bytes_field(artifact, 50, m.digest);

  // Parses the finished bytes, so an assembly that the summary parser rejects is returned as an
  // error instead of an artifact.
  if (auto summary = muroknative::parse_murok_artifact_summary(artifact); !summary) {
    return common::wrapf(summary.error(), "built invalid coinbase artifact");
  }
  return artifact;
}

}  // namespace tarvel::wallet
