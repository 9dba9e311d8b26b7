/*
 * Derives a compact proof from a public preimage and a transfer request, packs it into a byte
 * container, and checks such containers and the digest that covers them. Building hashes the
 * preimage to a statement digest, hashes that under three labels for the sections, and hashes it
 * with a commitment to the request for the seed. Checking parses first, then recomputes the
 * sections from the preimage alone. The artifact digest covers the serialized container, so it
 * comes after building. The forms taking one span wrap it as a single piece and share the
 * piecewise path.
 */
#include "murokcore/proofs/compact_proof.h"

#include <algorithm>
#include <vector>

namespace murok::proofs {
namespace {

constexpr std::string_view kFramingDomain = "Murok-NativeLattice-CompactProofV1-2026-04-30";
constexpr std::string_view kArtifactDigestLabel = "native-lattice.transfer-artifact-digest";
constexpr std::string_view kPublicStatementLabel = "native-lattice.public-statement";
constexpr std::string_view kPrivateWitnessLabel = "native-lattice.private-witness-commitment";
constexpr std::string_view kChallengeSeedLabel = "native-lattice.challenge-seed";
constexpr std::string_view kPublicCommitmentBindingLabel = "native-lattice.public-commitment-binding";
constexpr std::string_view kResponseBindingLabel = "native-lattice.response-binding";
constexpr std::string_view kRangeCarryBindingLabel = "native-lattice.range-carry-conservation-binding";

constexpr std::array<std::uint8_t, 4> kMagic = {'M', 'K', 'C', 'P'};
constexpr std::uint8_t kContainerVersion = 1;
// Hashed in place of an absent real index, so the field takes four bytes whether or not an index
// is set.
constexpr std::uint32_t kNoRealIndex = 0xFFFFFFFF;

struct PublicBindings {
  Digest statement;  // P
  Digest b1, b2, b3;
};

// The lambda copies the span, not the bytes behind it, so the caller's buffer must outlive the
// returned pieces.
PreimagePieces one_piece(common::ByteSpan bytes) {
  return {bytes.size(), [bytes](const std::function<void(common::ByteSpan)>& piece) { piece(bytes); }};
}

// digest32(label, {preimage, rest...}) with the preimage absorbed piece by piece.
Digest digest32_over_preimage(std::string_view label, const PreimagePieces& preimage,
                              std::initializer_list<common::ByteSpan> rest) {
  DigestBuilder d(kFramingDomain);
  d.prefixed("label").prefixed(label);
  // The preimage is part 0, framed as digest32 frames a part: 8 is the width in bytes of the index
  // that follows, then come the index and the length. The length goes in before the bytes, so
  // `size` must equal the sum of the pieces or the digest differs from that of the joined bytes.
  d.u64(8).u64(0).u64(preimage.size);
  preimage.for_each([&d](common::ByteSpan piece) { d.raw(piece); });
  // Index 0 went to the preimage, so the remaining parts count from 1.
  std::uint64_t index = 1;
  for (common::ByteSpan part : rest) d.u64(8).u64(index++).prefixed(part);
  return d.finalize();
}

// Hashes the preimage once; the three bindings are then cheap, as each takes only the 32-byte
// statement. Their distinct labels make them differ from one another over the same input.
PublicBindings public_bindings(const PreimagePieces& public_preimage) {
  PublicBindings b;
  b.statement = digest32_over_preimage(kPublicStatementLabel, public_preimage, {});
  b.b1 = digest32(kPublicCommitmentBindingLabel, {b.statement});
  b.b2 = digest32(kResponseBindingLabel, {b.statement});
  b.b3 = digest32(kRangeCarryBindingLabel, {b.statement});
  return b;
}

// A named byte string inside the witness commitment: its name and its bytes, each length-prefixed.
void named_binding(DigestBuilder& w, std::string_view name, common::ByteSpan bytes) {
  w.prefixed(name).prefixed(bytes);
}

// W: commits to the request's private witness (amounts, secrets, destinations).
Digest private_witness_commitment(const TransferProofRequestView& request) {
  DigestBuilder w(kFramingDomain);
  // This digest has a framing of its own: the label goes in without a length and the fixed-width
  // fields without index or length, so digest32 cannot stand in for it. The two counts are those
  // of the plain amount lists, while the loops below walk the records.
  w.raw(kPrivateWitnessLabel)
      .u32(request.network_id)
      .u32(request.parameter_set)
      .u64(request.statement_word)
      .u64(request.input_amounts.size())
      .u64(request.output_amounts.size())
      .u64(request.effective_fee());
  for (const AssetDelta& entry : asset_balance_delta(request)) {
    // The delta is signed; the cast keeps its two's complement bits, so -1 is hashed as sixteen
    // 0xFF bytes.
    w.raw(entry.asset_id).u128(static_cast<unsigned __int128>(entry.delta));
  }
  for (const TransferInputRecord& input : request.inputs) {
    w.raw(input.asset_id).u64(input.amount).u32(input.real_index.value_or(kNoRealIndex));
    // An absent commitment adds nothing, whereas an empty one adds its name and a zero length, so
    // the two give different digests.
    if (input.note_commitment) named_binding(w, "input-note-commitment", *input.note_commitment);
    named_binding(w, "spend-secret-binding", input.spend_secret);
  }
  for (const TransferOutputRecord& output : request.outputs) {
    w.raw(output.asset_id).u64(output.amount);
    named_binding(w, "destination-binding", output.destination_bytes);
  }
  return w.finalize();
}

// The three sections in container order.
template <typename Proof>
auto sections_of(Proof& proof) {
  // Writer and parser both take the order from here, so they cannot drift apart. The array holds
  // pointers into `proof`, const ones for a const proof, and must not outlive it.
  return std::array{&proof.public_commitment_binding, &proof.response_binding, &proof.range_carry_binding};
}

bool is_binding(const common::Bytes& section, const Digest& expected) {
  // The comparison covers the length too: a section of 31 or 33 bytes fails even when the bytes it
  // shares with the digest match.
  return std::ranges::equal(section, expected);
}

}  // namespace

Digest digest32(common::ByteSpan label, std::span<const common::ByteSpan> parts) {
  DigestBuilder d(kFramingDomain);
  d.prefixed("label").prefixed(label);
  // An empty part still writes its three u64 values, so leaving a part out and passing an empty
  // one hash differently.
  for (std::size_t i = 0; i < parts.size(); ++i) d.u64(8).u64(i).prefixed(parts[i]);
  return d.finalize();
}

Digest digest32(std::string_view label, std::initializer_list<common::ByteSpan> parts) {
  return digest32(common::as_bytes(label), std::span<const common::ByteSpan>(parts.begin(), parts.size()));
}

Expected<common::Bytes> serialize_compact_proof(const CompactProofV1& proof) {
  const auto sections = sections_of(proof);
  std::size_t total = kCompactProofHeaderSize;
  for (const common::Bytes* section : sections) {
    // This limit is the largest value of the u16 length field and keeps the cast below from
    // truncating. The limit on the total is checked separately, since three sections can each pass
    // here and still be too long together.
    if (section->size() > kCompactProofMaxSection) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
    total += section->size();
  }
  if (total > kCompactProofMaxSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);

  common::ByteWriter out(total);
  // Layout by offset: magic at 0, version at 4, a zero byte at 5, the three lengths at 6, 8 and
  // 10, a zero word at 12, the seed at 16 and the sections from 48. The parser reads these same
  // offsets.
  out.bytes(kMagic).u8(kContainerVersion).u8(0);
  for (const common::Bytes* section : sections) out.u16le(static_cast<std::uint16_t>(section->size()));
  out.u32le(0).bytes(proof.challenge_seed);
  for (const common::Bytes* section : sections) out.bytes(*section);
  return out.take();
}

Expected<CompactProofV1> deserialize_compact_proof(common::ByteSpan bytes) {
  // This must come first, because the reads below use fixed offsets up to byte 47 without further
  // checks.
  if (bytes.size() < kCompactProofHeaderSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (!std::ranges::equal(bytes.first(4), kMagic) || bytes[4] != kContainerVersion || bytes[5] != 0 ||
      common::load_le32(&bytes[12]) != 0) {
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  const std::array<std::size_t, 3> lengths = {common::load_le16(&bytes[6]), common::load_le16(&bytes[8]),
                                              common::load_le16(&bytes[10])};
  const std::size_t total = kCompactProofHeaderSize + lengths[0] + lengths[1] + lengths[2];
  // Equality with the real size rejects both truncated and trailing bytes, and it keeps the
  // subspans below in bounds. Three lengths of 32 require exactly 48 + 96 = 144 bytes.
  if (total != bytes.size() || total > kCompactProofMaxSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);

  CompactProofV1 proof;
  std::ranges::copy(bytes.subspan(16, 32), proof.challenge_seed.begin());
  common::ByteSpan rest = bytes.subspan(kCompactProofHeaderSize);
  const auto sections = sections_of(proof);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    sections[i]->assign(rest.begin(), rest.begin() + lengths[i]);
    rest = rest.subspan(lengths[i]);
  }
  return proof;
}

Digest artifact_digest(common::ByteSpan public_preimage, common::ByteSpan compact_proof) {
  return artifact_digest(one_piece(public_preimage), compact_proof);
}

Digest artifact_digest(const PreimagePieces& public_preimage, common::ByteSpan compact_proof) {
  return digest32_over_preimage(kArtifactDigestLabel, public_preimage, {compact_proof});
}

MurokErrorCode verify_artifact_digest(common::ByteSpan public_preimage, common::ByteSpan compact_proof,
                                      common::ByteSpan expected) {
  return verify_artifact_digest(one_piece(public_preimage), compact_proof, expected);
}

MurokErrorCode verify_artifact_digest(const PreimagePieces& public_preimage, common::ByteSpan compact_proof,
                                      common::ByteSpan expected) {
  if (expected.size() != 32) return MUROK_MP_ERR_INVALID_PROOF;
  return std::ranges::equal(artifact_digest(public_preimage, compact_proof), expected) ? MUROK_OK
                                                                                       : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<common::Bytes> build_compact_proof_for_artifact(common::ByteSpan public_preimage,
                                                         const TransferProofRequestView& request) {
  return build_compact_proof_for_artifact(one_piece(public_preimage), request);
}

Expected<common::Bytes> build_compact_proof_for_artifact(const PreimagePieces& public_preimage,
                                                         const TransferProofRequestView& request) {
  const PublicBindings bindings = public_bindings(public_preimage);
  const Digest witness = private_witness_commitment(request);
  CompactProofV1 proof;
  // The request enters the proof only here. Two requests over the same preimage give equal
  // sections but, when their witness digests differ, different seeds.
  proof.challenge_seed = digest32(kChallengeSeedLabel, {bindings.statement, witness});
  proof.public_commitment_binding.assign(bindings.b1.begin(), bindings.b1.end());
  proof.response_binding.assign(bindings.b2.begin(), bindings.b2.end());
  proof.range_carry_binding.assign(bindings.b3.begin(), bindings.b3.end());
  // Three 32-byte sections make 48 + 96 = 144 bytes, so the serializer's size limits are not
  // reached from here.
  return serialize_compact_proof(proof);
}

MurokErrorCode verify_compact_proof_public_binding(common::ByteSpan public_preimage, common::ByteSpan compact_proof) {
  return verify_compact_proof_public_binding(one_piece(public_preimage), compact_proof);
}

MurokErrorCode verify_compact_proof_public_binding(const PreimagePieces& public_preimage,
                                                   common::ByteSpan compact_proof) {
  auto proof = deserialize_compact_proof(compact_proof);
  // A container that does not parse returns its own error code before the preimage is hashed.
  if (!proof) return proof.error();
  const PublicBindings bindings = public_bindings(public_preimage);
  const bool seed_set = std::ranges::any_of(proof->challenge_seed, [](std::uint8_t b) { return b != 0; });
  const bool bound = is_binding(proof->public_commitment_binding, bindings.b1) &&
                     is_binding(proof->response_binding, bindings.b2) &&
                     is_binding(proof->range_carry_binding, bindings.b3);
  return bound && seed_set ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::proofs
