/*
 * Reads the protobuf messages nested in a proof artifact and turns them into plain values or a
 * status. Messages whose fields may appear only once are mostly collected into SingularFields and
 * then read by number; those with repeated fields are walked directly and counted. The polynomial
 * checks nest: container, polyvec, polynomial, then one of two coefficient encodings. Ring members
 * and outputs both pass the container check before their commitment is hashed, and under the same
 * domain, so the digest of a ring member can be compared with that of an output.
 */
#include "tarvel/protocol/muroknative/artifact_messages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

using common::ByteSpan;

constexpr std::size_t kCoefficientCount = MUROK_POLY_COEFFICIENTS;
constexpr std::size_t kRawPolyBytes = MUROK_POLY_COEFFS_BYTES;
constexpr std::size_t kQ28PolyBytes = MUROK_POLY_Q28_BYTES;
// This bound is inclusive: q itself is refused, since modulo q it would be a second way to write
// 0.
constexpr std::uint64_t kMaxCoefficient = kMurokModulusQ - 1;

// Every protobuf walk below goes through here, so all of them apply the same canonical form.
template <typename Visit>
common::Status for_each_field(ByteSpan bytes, Visit&& visit) {
  return for_each_proto_field(bytes, ProtoForm::kCanonical, std::forward<Visit>(visit));
}

// The fields numbered 1 .. kMax-1 of a message in which each of them may occur at most once: a
// second occurrence is refused, so no reader can pick another occurrence than the library does.
template <std::size_t kMax>
class SingularFields {
 public:
  // The number must be below kMax. The pointer refers into this object and is valid only while the
  // object lives; null means that the field was absent.
  const ProtoField* operator[](std::uint64_t num) const { return at_[num] ? &*at_[num] : nullptr; }

  static common::Result<SingularFields> read(ByteSpan bytes, std::string_view message) {
    SingularFields fields;
    auto status = for_each_field(bytes, [&](const ProtoField& field) -> common::Status {
      // Fields numbered from kMax up are passed over, even when they repeat, which also keeps the
      // index inside at_.
      if (field.num >= kMax) return {};
      if (fields.at_[field.num]) return common::fail("duplicate murok {} field {}", message, field.num);
      fields.at_[field.num] = field;
      return {};
    });
    if (!status) return common::fail(status.error());
    return fields;
  }

 private:
  std::array<std::optional<ProtoField>, kMax> at_;
};

// An absent field and a zero read alike. A wider varint is cut to its low half: 0x100000005 gives
// 5.
std::uint32_t low32(const ProtoField* field) { return field ? std::uint32_t(field->u) : 0; }
std::uint64_t u64_of(const ProtoField* field) { return field ? field->u : 0; }
ByteSpan bytes_of(const ProtoField* field) { return field ? field->bytes : ByteSpan{}; }

}  // namespace

common::Result<std::optional<Hash32>> parse_murok_fixed32_value(ByteSpan bytes) {
  auto fields = SingularFields<2>::read(bytes, "fixed32 value");
  if (!fields) return common::fail(fields.error());
  const ProtoField* value = (*fields)[1];
  // Absence is a successful result without a value, which callers can tell from a present value of
  // 32 zero bytes.
  if (!value) return std::nullopt;
  if (value->wire != WireType::kBytes) return common::fail("bad fixed32 value wire");
  if (value->bytes.empty()) return std::nullopt;
  if (value->bytes.size() != 32) return common::fail("bad fixed32 value length");
  Hash32 out;
  std::copy(value->bytes.begin(), value->bytes.end(), out.begin());
  return out;
}

common::Result<MurokProofHeader> parse_murok_proof_header(ByteSpan bytes) {
  auto read = SingularFields<12>::read(bytes, "header");
  if (!read) return common::fail(read.error());
  const auto& field = *read;
  // A missing version reads as 0 and is refused here too.
  if (low32(field[1]) != 1) return common::fail("unsupported murok artifact version");

  MurokProofHeader header;
  header.network_id = low32(field[2]);
  header.parameter_set = low32(field[3]);
  // An absent field 4 is read as an empty message, which has no field 1 and so leaves crs_id unset
  // without an error.
  auto crs_id = parse_murok_fixed32_value(bytes_of(field[4]));
  if (!crs_id) return common::fail(crs_id.error());
  header.crs_id = *crs_id;
  header.header_value5 = u64_of(field[5]);
  header.ring_size = low32(field[6]);
  header.input_count = low32(field[7]);
  header.output_count = low32(field[8]);
  auto digest9 = parse_murok_fixed32_value(bytes_of(field[9]));
  if (!digest9) return common::fail(digest9.error());
  header.header_digest9 = *digest9;
  header.fee = u64_of(field[10]);
  header.proof_system = low32(field[11]);
  return header;
}

common::Status validate_murok_poly_q28(std::uint64_t domain, ByteSpan bytes) {
  // The exact length is checked first because the header and coefficient reads below rely on it.
  if (bytes.size() != kQ28PolyBytes) return common::fail("bad murok q28 poly length");
  // The domain must already be limited to 1 or 2, as validate_murok_poly does. The flag ties the
  // packed bytes to it: bytes packed for domain 1 start with 0 and fail under domain 2.
  const std::uint8_t form_flag = domain == 2 ? 1 : 0;
  if (bytes[0] != form_flag || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) {
    return common::fail("bad murok q28 poly header");
  }
  const std::uint8_t* body = bytes.data() + MUROK_POLY_Q28_HEADER_BYTES;
  for (std::size_t i = 0; i < kCoefficientCount; ++i) {
    if (murok_q28_coefficient(body, i) > kMaxCoefficient) return common::fail("murok q28 poly coeff out of range");
  }
  return {};
}

common::Status validate_murok_poly(ByteSpan bytes) {
  auto fields = SingularFields<4>::read(bytes, "poly");
  if (!fields) return common::fail(fields.error());
  const std::uint64_t domain = u64_of((*fields)[1]);
  // A missing domain reads as 0 and is refused.
  if (domain != 1 && domain != 2) return common::fail("bad murok poly domain");

  const ByteSpan raw = bytes_of((*fields)[2]);
  const ByteSpan packed = bytes_of((*fields)[3]);
  // An empty field counts as absent. With neither encoding present, raw has length 0 and fails its
  // length check below.
  if (!raw.empty() && !packed.empty()) return common::fail("murok poly has multiple coefficient encodings");
  if (!packed.empty()) return validate_murok_poly_q28(domain, packed);
  if (raw.size() != kRawPolyBytes) return common::fail("bad murok poly coeff length");
  for (std::size_t i = 0; i < kCoefficientCount; ++i) {
    // Coefficients are 4-byte little-endian words, so number 3 starts at byte 12.
    if (common::load_le32(raw.data() + 4 * i) > kMaxCoefficient) return common::fail("murok poly coeff out of range");
  }
  return {};
}

common::Status validate_murok_polyvec(ByteSpan bytes) {
  std::size_t polys = 0;
  // Field 1 may repeat here, once per polynomial, so the single-occurrence reader does not fit.
  auto status = for_each_field(bytes, [&](const ProtoField& field) -> common::Status {
    if (field.num != 1) return {};
    if (field.wire != WireType::kBytes) return common::fail("bad murok poly wire");
    ++polys;
    return validate_murok_poly(field.bytes);
  });
  if (!status) return status;
  if (polys == 0) return common::fail("empty murok polyvec");
  return {};
}

common::Status validate_single_murok_polyvec_container(ByteSpan bytes, std::string_view name) {
  ByteSpan vector;
  std::size_t count = 0;
  auto status = for_each_field(bytes, [&](const ProtoField& field) -> common::Status {
    if (field.num != 1) return {};
    if (field.wire != WireType::kBytes) return common::fail("bad murok {} polyvec wire", name);
    // Only remembered for now: the contents are checked after the walk, so a wrong count is
    // reported before a bad polynomial inside the vector.
    vector = field.bytes;
    ++count;
    return {};
  });
  if (!status) return status;
  // Covers both no vector and more than one.
  if (count != 1) return common::fail("bad murok {} polyvec count", name);
  return validate_murok_polyvec(vector);
}

common::Result<std::vector<Hash32>> parse_murok_ring_commitment_set(ByteSpan bytes) {
  std::vector<Hash32> members;
  members.reserve(kMurokRingSize);
  auto status = for_each_field(bytes, [&](const ProtoField& field) -> common::Status {
    if (field.num != 1) return {};
    if (field.wire != WireType::kBytes) return common::fail("bad murok commitment member wire type");
    // Refused as soon as it is certain, so an oversized set costs no more than a full one.
    if (members.size() == kMurokRingSize) return common::fail("bad murok ring member count");
    if (auto valid = validate_single_murok_polyvec_container(field.bytes, "commitment"); !valid) return valid;
    // The digest covers the exact bytes of the member message, including fields that the check
    // above passed over.
    const Hash32 digest = hash_murok_domain(kCommitmentDomain, field.bytes);
    // At most 63 earlier digests are compared, so a linear search stays cheap.
    if (std::find(members.begin(), members.end(), digest) != members.end()) {
      return common::fail("duplicate murok ring member");
    }
    members.push_back(digest);
    return {};
  });
  if (!status) return common::fail(status.error());
  // Only a set that is too short can fail here; a 65th member was already refused during the walk.
  if (members.size() != kMurokRingSize) return common::fail("bad murok ring member count");
  return members;
}

common::Result<MurokEncryptedOutput> parse_murok_encrypted_output(ByteSpan note) {
  auto fields = SingularFields<10>::read(note, "output");
  if (!fields) return common::fail(fields.error());
  const ProtoField* commitment = (*fields)[2];
  const ProtoField* scheme = (*fields)[6];
  // Only a present field can have a wrong wire type; absence is reported by the content checks
  // that follow.
  if (commitment && commitment->wire != WireType::kBytes) return common::fail("bad output commitment wire");
  if (scheme && scheme->wire != WireType::kVarint) return common::fail("bad output encryption scheme wire");

  // After this test the commitment pointer is not null, which the direct reads of its bytes below
  // rely on.
  if (bytes_of(commitment).empty()) return common::fail("missing output commitment");
  if (auto status = validate_single_murok_polyvec_container(commitment->bytes, "commitment"); !status) {
    return common::fail(status.error());
  }
  // An absent scheme reads as 0 and fails here, just as an absent field 7 has length 0 and fails
  // the next check.
  if (low32(scheme) != 1) return common::fail("murok consensus requires ML-KEM output notes");
  if (bytes_of((*fields)[7]).size() != kMlKem768CiphertextBytes) return common::fail("bad ML-KEM encapsulation length");
  if (bytes_of((*fields)[8]).empty() || bytes_of((*fields)[9]).empty()) {
    return common::fail("missing encrypted output payload/context");
  }
  MurokEncryptedOutput result;
  result.scheme = 1;
  // This digest covers the whole note, so it changes with any byte of it, while the commitment
  // digest depends on the contents of field 2 alone.
  result.out.one_time_pub = hash_murok_domain(kEncryptedNoteDomain, note);
  result.out.commitment = hash_murok_domain(kCommitmentDomain, commitment->bytes);
  // The full note is kept so that extract_murok_output_raw_commitment can find the raw commitment
  // in it later.
  result.out.ecdh_info.assign(note.begin(), note.end());
  return result;
}

common::Result<std::uint64_t> parse_murok_fee_block(ByteSpan bytes) {
  auto fields = SingularFields<5>::read(bytes, "fee block");
  if (!fields) return common::fail(fields.error());
  // Like the library, only varint occurrences carry the amount and the flag.
  const ProtoField* amount = (*fields)[1];
  const ProtoField* unblinded = (*fields)[4];
  // An amount of 0 is accepted when it is written out; an absent field is not taken as 0.
  if (!amount || amount->wire != WireType::kVarint) return common::fail("missing murok fee amount");
  // Any non-zero flag value counts as unblinded.
  if (!unblinded || unblinded->wire != WireType::kVarint || unblinded->u == 0) {
    return common::fail("murok fee block must be unblinded");
  }
  return amount->u;
}

common::Result<std::optional<common::Bytes>> extract_murok_output_raw_commitment(ByteSpan note) {
  std::optional<ProtoField> first;
  auto status = for_each_field(note, [&](const ProtoField& field) -> common::Status {
    // Later fields are still walked after the first match, so a malformed one further on makes the
    // whole read fail.
    if (field.num == 2 && !first) first = field;
    return {};
  });
  if (!status) return common::fail(status.error());
  if (!first) return std::nullopt;
  if (first->wire != WireType::kBytes) return common::fail("bad murok output commitment wire");
  if (auto valid = validate_single_murok_polyvec_container(first->bytes, "commitment"); !valid) {
    return common::fail(valid.error());
  }
  // Copied out, so the result does not depend on the lifetime of the note.
  return common::Bytes(first->bytes.begin(), first->bytes.end());
}

std::vector<Hash32> murok_output_commitment_hashes(const TxOutMurokNative& out) {
  // The stored commitment comes first and stands alone when the note has no raw commitment or
  // cannot be read.
  std::vector<Hash32> hashes{out.commitment};
  auto raw = extract_murok_output_raw_commitment(out.ecdh_info);
  if (raw && raw->has_value()) {
    const Hash32 digest = hash_murok_domain(kCommitmentDomain, **raw);
    // An output made by parse_murok_encrypted_output yields one entry, because both digests cover
    // the same field 2 bytes.
    if (digest != out.commitment) hashes.push_back(digest);
  }
  return hashes;
}

}  // namespace tarvel::muroknative
