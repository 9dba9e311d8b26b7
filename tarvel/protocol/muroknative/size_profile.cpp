/*
 * Converts an artifact's size profile between protobuf bytes, the struct and a log-style text. All
 * three directions work from kMembers, whose order fixes both the field numbers and the order of
 * the text. Parsing tolerates other byte forms and encoding yields exactly one, so a caller tests
 * for the canonical form by encoding the parsed profile and comparing bytes.
 */
#include "tarvel/protocol/muroknative/size_profile.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

using Profile = MurokArtifactSizeProfile;

// Ties a printed name to the struct member it stands for. Reordering or inserting entries in the
// table below changes the wire format.
struct Member {
  std::string_view name;
  std::uint64_t Profile::*field;  // nullptr for the 32-bit schema version
};

// Field number i + 1 is member i.
constexpr std::array<Member, 14> kMembers = {{
    {"SchemaVersion", nullptr},
    {"ArtifactBytes", &Profile::artifact_bytes},
    {"PublicPreimageBytes", &Profile::public_preimage_bytes},
    {"CompactProofBytes", &Profile::compact_proof_bytes},
    {"NativeProofBytes", &Profile::native_proof_bytes},
    {"ExtraPublicDataBytes", &Profile::extra_public_data_bytes},
    {"ActionCommitmentBytes", &Profile::action_commitment_bytes},
    {"InputRingsBytes", &Profile::input_rings_bytes},
    {"LinkingTagsBytes", &Profile::linking_tags_bytes},
    {"OutputsBytes", &Profile::outputs_bytes},
    {"FeeBlockBytes", &Profile::fee_block_bytes},
    {"HeaderBytes", &Profile::header_bytes},
    {"ArtifactDigestBytes", &Profile::artifact_digest_bytes},
    {"SizeProfileBytes", &Profile::size_profile_bytes},
}};

std::uint64_t member_value(const Profile& profile, const Member& member) {
  // The schema version is 32 bits wide and cannot share the 64-bit member pointer type, hence the
  // null case.
  return member.field ? profile.*member.field : profile.schema_version;
}

}  // namespace

common::Result<Profile> parse_murok_artifact_size_profile(common::ByteSpan bytes) {
  Profile profile;
  // Any varint form is read here: the canonical form is checked by re-encoding.
  auto status = for_each_proto_field(bytes, ProtoForm::kLenient, [&](const ProtoField& field) -> common::Status {
    // The wire type is tested before the number, so a non-varint field fails even if its number is
    // unknown.
    if (field.wire != WireType::kVarint) return common::fail("bad murok size profile field wire");
    // Keeps the index below within the table: field 14 maps to entry 13, and field 15 is skipped.
    if (field.num < 1 || field.num > kMembers.size()) return {};
    const Member& member = kMembers[field.num - 1];
    if (member.field) {
      // A repeated field overwrites the earlier value, and an absent one leaves 0.
      profile.*member.field = field.u;
    } else {
      // Only the low 32 bits are kept: 2^32 + 1 reads as 1 and encodes to different bytes.
      profile.schema_version = std::uint32_t(field.u);
    }
    return {};
  });
  if (!status) return common::fail(status.error());
  // Checked after the walk because the version may come anywhere or be repeated. Empty input fails
  // here, with version 0.
  if (profile.schema_version != kSizeProfileSchemaVersion) {
    return common::fail("unsupported murok artifact size profile schema");
  }
  return profile;
}

common::Bytes encode_murok_artifact_size_profile(const Profile& profile) {
  // The smallest result: 14 fields of one key byte and at least one value byte make 28.
  common::ByteWriter out(2 * kMembers.size());
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    write_proto_varint_field(out, std::uint32_t(i + 1), member_value(profile, kMembers[i]));
  }
  return out.take();
}

std::string format_murok_artifact_size_profile(const Profile& profile) {
  std::string text = "{";
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{}:{}", kMembers[i].name, member_value(profile, kMembers[i]));
  }
  text += '}';
  return text;
}

}  // namespace tarvel::muroknative
