/*
 * Reads artifact bytes into a summary in one pass, then judges the whole. Each field is looked up
 * by number, checked for wire type and repetition, and filed by apply_field; check_summary runs
 * once all fields are in. The summary keeps raw payload copies beside the decoded values, and
 * public_entries lists the public ones in writing order. The canonical check, the preimage and the
 * expected size profile all build on that list, so a change to its order or to its treatment of
 * empty fields changes what all three accept or produce.
 */
#include "tarvel/protocol/muroknative/artifact_summary.h"

#include <algorithm>
#include <string_view>

#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

using common::ByteSpan;

constexpr std::size_t kArtifactDigestBytes = 32;
constexpr std::uint32_t kRequiredParameterSet = 19;
constexpr std::uint32_t kNativeProofSystem = 1;
// Bounds the search for the profile's own length in expected_murok_artifact_size_profile, which
// normally stops after two or three rounds.
constexpr int kSizeProfileFixedPointRounds = 8;

// What a field of the artifact is called in its wire-type error, and whether it may repeat.
struct FieldRule {
  std::uint32_t num;
  std::string_view name;
  bool repeated;
};

constexpr FieldRule kFieldRules[] = {
    {kArtifactHeader, "header", false},
    {kArtifactInputRing, "ring", true},
    {kArtifactLinkingTag, "linking tag", true},
    {kArtifactOutput, "output", true},
    {kArtifactFeeBlock, "fee block", false},
    {kArtifactCompactProof, "compact proof", false},
    {kArtifactNativeProof, "native proof", false},
    {kArtifactExtraPublicData, "extra public data", false},
    {kArtifactActionCommitment, "action commitment", false},
    {kArtifactDigest, "digest", false},
    {kArtifactSizeProfile, "size profile", false},
};

// Compares the whole 64-bit number, so a large one is not cut down to a known field. A null result
// makes the parser refuse the artifact.
const FieldRule* find_rule(std::uint64_t num) {
  for (const auto& rule : kFieldRules) {
    if (rule.num == num) return &rule;
  }
  return nullptr;
}

// One length-delimited field as the library writes it.
struct WireEntry {
  std::uint32_t field;
  ByteSpan payload;
};

// The public part in writing order. Spans point into the summary.
std::vector<WireEntry> public_entries(const MurokArtifactSummary& s) {
  std::vector<WireEntry> entries;
  // Six covers the header and the five optional entries; with one ring, one tag and one output the
  // list holds at most nine.
  entries.reserve(6 + s.input_rings_raw.size() + s.linking_tags_raw.size() + s.outputs_raw.size());
  entries.push_back({kArtifactHeader, s.header_raw});
  for (const auto& ring : s.input_rings_raw) entries.push_back({kArtifactInputRing, ring});
  for (const auto& tag : s.linking_tags_raw) entries.push_back({kArtifactLinkingTag, tag});
  for (const auto& out : s.outputs_raw) entries.push_back({kArtifactOutput, out});
  // Takes the payload by reference so that the stored span points into the summary and not into a
  // temporary. Skipping empty payloads also means that an optional field written with length zero
  // cannot pass the canonical check.
  const auto optional_entry = [&](std::uint32_t field, const common::Bytes& payload) {
    if (!payload.empty()) entries.push_back({field, payload});
  };
  optional_entry(kArtifactFeeBlock, s.fee_block_raw);
  optional_entry(kArtifactNativeProof, s.native_proof);
  optional_entry(kArtifactExtraPublicData, s.extra_public_data);
  optional_entry(kArtifactActionCommitment, s.action_commitment);
  optional_entry(kArtifactSizeProfile, s.size_profile_raw);
  return entries;
}

// The key of a length-delimited field: field 10 gives 82, one varint byte, and field 20 gives 162,
// two bytes.
std::uint64_t field_key(std::uint32_t field) { return std::uint64_t(field) << 3 | 2; }

// Counts key, length and payload of each entry. Field 21 with 200 payload bytes has key 170 and so
// takes 2 + 2 + 200 = 204 bytes.
std::size_t encoded_length(const std::vector<WireEntry>& entries) {
  std::size_t total = 0;
  for (const auto& e : entries) {
    total += proto_varint_length(field_key(e.field)) + proto_varint_length(e.payload.size()) + e.payload.size();
  }
  return total;
}

// Sums payloads alone, without keys and lengths, unlike encoded_length: two tags of 100 and 50
// bytes give 150.
template <typename Container>
std::uint64_t total_size(const Container& parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.size();
  return total;
}

// True when `artifact` is exactly the public part followed by fields 30 and 50, as the library
// writes it. Each nested message has passed its own canonical check when it was read.
bool is_canonical_artifact(ByteSpan artifact, const MurokArtifactSummary& s) {
  // Compares the artifact with the encoding its own values would get, so a field out of place
  // fails although each field was read without error.
  ProtoCanonicalCheck form(artifact);
  for (const auto& e : public_entries(s)) form.bytes_field(e.field, e.payload);
  if (!s.compact_proof.empty()) form.bytes_field(kArtifactCompactProof, s.compact_proof);
  form.bytes_field(kArtifactDigest, s.artifact_digest);
  return form.matches();
}

// Applies one field of the artifact to the summary.
common::Status apply_field(const ProtoField& field, MurokArtifactSummary& s) {
  const common::Bytes payload(field.bytes.begin(), field.bytes.end());
  switch (field.num) {
    case kArtifactHeader: {
      // An empty header carries no values; the check after the last field reports it missing.
      if (field.bytes.empty()) return {};
      // The header is parsed before anything is stored, and header_raw then doubles as the sign
      // that a header was present.
      auto header = parse_murok_proof_header(field.bytes);
      if (!header) return common::fail(header.error());
      s.header_raw = payload;
      s.network_id = header->network_id;
      s.parameter_set = header->parameter_set;
      // The flag keeps an absent id apart from one that is all zero, since both leave zeros in
      // crs_id.
      s.has_crs_id = header->crs_id.has_value();
      s.crs_id = header->crs_id.value_or(Hash32{});
      s.header_value5 = header->header_value5;
      s.ring_size = header->ring_size;
      s.input_count = header->input_count;
      s.output_count = header->output_count;
      s.has_header_digest9 = header->header_digest9.has_value();
      s.header_digest9 = header->header_digest9.value_or(Hash32{});
      s.fee = header->fee;
      s.proof_system = header->proof_system;
      return {};
    }
    case kArtifactInputRing: {
      auto members = parse_murok_ring_commitment_set(field.bytes);
      if (!members) return common::fail(members.error());
      s.input_rings_raw.push_back(payload);
      // Pushed together with the raw set, so index i names the same ring in both lists.
      s.ring_commitment_hashes.push_back(std::move(*members));
      return {};
    }
    case kArtifactLinkingTag: {
      if (auto status = validate_single_murok_polyvec_container(field.bytes, "linking tag"); !status) return status;
      s.linking_tags_raw.push_back(payload);
      // The digest covers the container's bytes as received. A second accepted encoding of the
      // same tag would yield a second nullifier, so the validation above has to come first.
      s.nullifiers.push_back(hash_murok_domain(kNullifierDomain, field.bytes));
      return {};
    }
    case kArtifactOutput: {
      auto output = parse_murok_encrypted_output(field.bytes);
      if (!output) return common::fail(output.error());
      s.outputs_raw.push_back(payload);
      s.outputs.push_back(std::move(output->out));
      s.output_schemes.push_back(output->scheme);
      return {};
    }
    case kArtifactFeeBlock: {
      auto amount = parse_murok_fee_block(field.bytes);
      if (!amount) return common::fail(amount.error());
      s.fee_block_raw = payload;
      s.fee_block_amount = *amount;
      // Presence is kept apart from the amount: a block of amount 0 must still match the header's
      // fee.
      s.has_fee_block = true;
      return {};
    }
    // This payload and the next three are stored unread. An empty one looks absent afterwards,
    // which check_summary reports as a missing proof here and as a non-canonical artifact for the
    // others.
    case kArtifactCompactProof:
      s.compact_proof = payload;
      return {};
    case kArtifactNativeProof:
      s.native_proof = payload;
      return {};
    case kArtifactExtraPublicData:
      s.extra_public_data = payload;
      return {};
    case kArtifactActionCommitment:
      s.action_commitment = payload;
      return {};
    case kArtifactDigest:
      // Must precede the copy, which writes as many bytes as the payload has into a fixed-size
      // array.
      if (payload.size() != kArtifactDigestBytes) return common::fail("bad murok artifact digest length");
      std::copy(payload.begin(), payload.end(), s.artifact_digest.begin());
      return {};
    case kArtifactSizeProfile: {
      auto profile = parse_murok_artifact_size_profile(field.bytes);
      if (!profile) return common::fail(profile.error());
      s.size_profile_raw = payload;
      s.size_profile = *profile;
      s.has_size_profile = true;
      return {};
    }
    default:  // find_rule admits only the fields above
      return {};
  }
}

// The checks on the artifact as a whole, in their fixed order.
common::Status check_summary(ByteSpan artifact, const MurokArtifactSummary& s) {
  // The first failing check decides the error. Without a header the parameter set would still be
  // 0, so this one has to come before the comparison with 19.
  if (s.header_raw.empty()) return common::fail("missing murok header");
  if (s.parameter_set != kRequiredParameterSet) return common::fail("unsupported murok v19-only parameter set");
  if (s.ring_size != kMurokRingSize) return common::fail("unsupported murok ring size");
  if (s.proof_system != kNativeProofSystem) return common::fail("unsupported murok proof system");
  if (s.compact_proof.empty()) return common::fail("missing murok compact proof");
  // The digest starts as zeros, so a missing field 50 and one holding 32 zero bytes get the same
  // answer.
  if (s.artifact_digest == Hash32{}) return common::fail("missing murok artifact digest");
  if (!s.has_size_profile) return common::fail("missing murok artifact size profile");
  if (auto status = validate_murok_artifact_size_profile(artifact.size(), s); !status) return status;
  // Nullifiers stand for linking tags, one each: a header count of 3 with three tags but two rings
  // is refused.
  if (s.input_count != s.input_rings_raw.size() || s.input_count != s.nullifiers.size()) {
    return common::fail("murok input count mismatch");
  }
  if (s.output_count != s.outputs.size()) return common::fail("murok output count mismatch");
  if (s.has_fee_block && s.fee_block_amount != s.fee) return common::fail("murok fee block/header mismatch");
  if (!is_canonical_artifact(artifact, s)) return common::fail("non-canonical murok artifact");
  return {};
}

}  // namespace

common::Result<MurokArtifactSummary> parse_murok_artifact_summary(ByteSpan artifact) {
  if (artifact.empty()) return common::fail("empty murok artifact");
  if (artifact.size() > kMaxMurokArtifactBytes) return common::fail("murok artifact too large");

  MurokArtifactSummary summary;
  std::uint64_t seen = 0;  // bit per singular field number (all below 64)
  auto status = for_each_proto_field(artifact, ProtoForm::kCanonical, [&](const ProtoField& field) -> common::Status {
    // Number, wire type and repetition are checked in this order, before apply_field treats
    // field.bytes as a payload.
    const FieldRule* rule = find_rule(field.num);
    if (!rule) return common::fail("unknown murok artifact field {}", field.num);
    if (field.wire != WireType::kBytes) return common::fail("bad murok {} wire type", rule->name);
    if (!rule->repeated) {
      // The shift is defined only below 64; the table's highest number is 51. A second fee block
      // finds bit 21 already set.
      const std::uint64_t bit = std::uint64_t(1) << field.num;
      if (seen & bit) return common::fail("duplicate murok artifact field {}", field.num);
      seen |= bit;
    }
    return apply_field(field, summary);
  });
  if (!status) return common::fail(status.error());
  if (auto status = check_summary(artifact, summary); !status) return common::fail(status.error());
  return summary;
}

common::Bytes build_murok_artifact_public_preimage(const MurokArtifactSummary& s) {
  common::ByteWriter out(encoded_length(public_entries(s)));
  for_each_murok_artifact_public_preimage_span(s, [&](ByteSpan span) { out.bytes(span); });
  return out.take();
}

void for_each_murok_artifact_public_preimage_span(const MurokArtifactSummary& s,
                                                  const std::function<void(ByteSpan)>& sink) {
  for (const auto& e : public_entries(s)) {
    // Room for two varints, key and length. A ring set of 300 bytes gets the head 52 AC 02 in hex.
    common::ByteWriter head(2 * common::protowire::kMaxVarintBytes);
    common::protowire::wire_push_key(head, e.field, common::protowire::WireType::kBytes);
    common::protowire::wire_push_varint(head, e.payload.size());
    sink(head.view());
    sink(e.payload);
  }
}

MurokArtifactSizeProfile expected_murok_artifact_size_profile(std::size_t artifact_length,
                                                              const MurokArtifactSummary& s) {
  MurokArtifactSizeProfile p;
  p.schema_version = kSizeProfileSchemaVersion;
  p.artifact_bytes = artifact_length;
  // This total includes the size profile's own field, taken at the length it was read with.
  p.public_preimage_bytes = encoded_length(public_entries(s));
  p.compact_proof_bytes = s.compact_proof.size();
  p.native_proof_bytes = s.native_proof.size();
  p.extra_public_data_bytes = s.extra_public_data.size();
  p.action_commitment_bytes = s.action_commitment.size();
  p.input_rings_bytes = total_size(s.input_rings_raw);
  p.linking_tags_bytes = total_size(s.linking_tags_raw);
  p.outputs_bytes = total_size(s.outputs_raw);
  p.fee_block_bytes = s.fee_block_raw.size();
  p.header_bytes = s.header_raw.size();
  p.artifact_digest_bytes = kArtifactDigestBytes;
  // The profile counts its own encoded length, which depends on that count: iterate to the fixed point.
  p.size_profile_bytes = 0;
  // With all values below 128, the 14 members take 2 bytes each: round one sets 28, round two
  // measures 28 again and stops. If round one measures 128, the count itself needs a second byte,
  // so round two gives 129 and round three confirms it.
  for (int round = 0; round < kSizeProfileFixedPointRounds; ++round) {
    const std::size_t length = encode_murok_artifact_size_profile(p).size();
    if (length == p.size_profile_bytes) break;
    p.size_profile_bytes = length;
  }
  return p;
}

common::Status validate_murok_artifact_size_profile(std::size_t artifact_length, const MurokArtifactSummary& s) {
  if (!s.has_size_profile) return common::fail("missing murok artifact size profile");
  // Compares the length the profile claims for itself with the bytes received, before the encoding
  // and the other members are compared.
  if (s.size_profile.size_profile_bytes != s.size_profile_raw.size()) {
    return common::fail("murok size profile raw length mismatch");
  }
  // Re-encoding exposes reordered, omitted or padded members that decode to the same values.
  if (encode_murok_artifact_size_profile(s.size_profile) != s.size_profile_raw) {
    return common::fail("non-canonical murok size profile encoding");
  }
  const auto expected = expected_murok_artifact_size_profile(artifact_length, s);
  if (s.size_profile != expected) {
    return common::fail("murok artifact size profile mismatch: got={} expected={}",
                        format_murok_artifact_size_profile(s.size_profile),
                        format_murok_artifact_size_profile(expected));
  }
  return {};
}

}  // namespace tarvel::muroknative
