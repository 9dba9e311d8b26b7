/*
 * Decodes and checks the protobuf-encoded parts of a murok artifact, turning raw byte spans into
 * headers, digests, fees and output records or into the first error met. The message readers
 * decode the bytes in canonical form, then look fields up by number. The validators nest from the
 * outside in: a ring set or an output note holds commitment containers, a container holds one
 * polynomial vector, and a vector holds polynomials whose coefficients are stored raw or packed. A
 * commitment is hashed only over bytes taken directly from the input, and the parsers validate
 * those bytes first. Nothing is shared between calls.
 */
#include "tarvel/muroknative/artifact_messages.h"

#include <algorithm>
#include <initializer_list>

#include "tarvel/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

using common::ByteSpan;
using Fields = std::vector<ProtoField>;

constexpr std::size_t kCoefficientCount = 256;
// The raw form spends four bytes on each coefficient, 1024 in all.
constexpr std::size_t kRawPolyBytes = kCoefficientCount * 4;
// A four-byte header plus 256 coefficients of 28 bits: 4 + 896 = 900 bytes.
constexpr std::size_t kQ28PolyBytes = 4 + kCoefficientCount * 28 / 8;
constexpr std::uint64_t kMaxCoefficient = kMurokModulusQ - 1;

common::Result<Fields> canonical_fields(ByteSpan bytes) {
  return parse_proto_fields(bytes, ProtoForm::kCanonical);
}

// Refuses a second occurrence of any of `singular` (field numbers below 64) in `fields`.
common::Status refuse_repeated(const Fields& fields, std::initializer_list<std::uint64_t> singular,
                               std::string_view message) {
  // One bit per field number already met. Field 4 sets bit value 16 the first time, and a second
  // field 4 finds it set and fails.
  std::uint64_t seen = 0;
  for (const auto& field : fields) {
    // This filter must come before the shift: field numbers come from the input, and shifting a
    // 64-bit value by 64 or more is undefined. Numbers outside the list may repeat freely.
    if (std::find(singular.begin(), singular.end(), field.num) == singular.end()) continue;
    const std::uint64_t bit = std::uint64_t(1) << field.num;
    if (seen & bit) return common::fail("duplicate murok {} field {}", message, field.num);
    seen |= bit;
  }
  return {};
}

// The single occurrence of `num`, if any. REQUIRES: refuse_repeated covered `num`.
const ProtoField* find_field(const Fields& fields, std::uint64_t num) {
  // The pointer leads into `fields`, so it is valid only while that vector lives unchanged.
  for (const auto& field : fields) {
    if (field.num == num) return &field;
  }
  return nullptr;
}

// An absent field reads as 0, the protobuf default, so callers that need a non-zero value reject
// absence without a separate test. Only the low 32 bits are kept: 4294967297 reads as 1.
std::uint32_t low32(const ProtoField* field) { return field ? std::uint32_t(field->u) : 0; }
std::uint64_t u64_of(const ProtoField* field) { return field ? field->u : 0; }
// An absent field and one with empty bytes look alike here. Callers that need content can
// therefore test for emptiness alone.
ByteSpan bytes_of(const ProtoField* field) { return field ? field->bytes : ByteSpan{}; }

}  // namespace

// Has three outcomes: an error for malformed bytes, nullopt for a value that is absent or empty,
// and the 32-byte hash otherwise.
common::Result<std::optional<Hash32>> parse_murok_fixed32_value(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  if (auto status = refuse_repeated(*fields, {1}, "fixed32 value"); !status) return common::fail(status.error());
  const ProtoField* value = find_field(*fields, 1);
  if (!value) return std::nullopt;
  if (value->wire != WireType::kBytes) return common::fail("bad fixed32 value wire");
  if (value->bytes.empty()) return std::nullopt;
  // The copy below writes as many bytes as the field holds, so the length must be settled first.
  if (value->bytes.size() != 32) return common::fail("bad fixed32 value length");
  Hash32 out;
  std::copy(value->bytes.begin(), value->bytes.end(), out.begin());
  return out;
}

common::Result<MurokProofHeader> parse_murok_proof_header(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  if (auto status = refuse_repeated(*fields, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "header"); !status) {
    return common::fail(status.error());
  }
  const auto field = [&](std::uint64_t num) { return find_field(*fields, num); };
  // The version decides how the rest is read, so it is checked before any other value is taken. A
  // header without field 1 reads as version 0 and is refused.
  if (low32(field(1)) != 1) return common::fail("unsupported murok artifact version");

  MurokProofHeader header;
  header.network_id = low32(field(2));
  header.parameter_set = low32(field(3));
  // Field 4 is itself a small message wrapping the hash. The test catches only a malformed
  // wrapper; an absent or empty value goes into the header as an empty optional, as does the
  // digest in field 9.
  auto crs_id = parse_murok_fixed32_value(bytes_of(field(4)));
  if (!crs_id) return common::fail(crs_id.error());
  header.crs_id = *crs_id;
  header.header_value5 = u64_of(field(5));
  header.ring_size = low32(field(6));
  header.input_count = low32(field(7));
  header.output_count = low32(field(8));
  auto digest9 = parse_murok_fixed32_value(bytes_of(field(9)));
  if (!digest9) return common::fail(digest9.error());
  header.header_digest9 = *digest9;
  header.fee = u64_of(field(10));
  header.proof_system = low32(field(11));
  return header;
}

common::Status validate_murok_poly_q28(std::uint64_t domain, ByteSpan bytes) {
  if (bytes.size() != kQ28PolyBytes) return common::fail("bad murok q28 poly length");
  // The header must agree with the declared domain: bytes 1,0,0,0 for domain 2 and 0,0,0,0 for any
  // other.
  const std::uint8_t form_flag = domain == 2 ? 1 : 0;
  if (bytes[0] != form_flag || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) {
    return common::fail("bad murok q28 poly header");
  }
  // Coefficient i sits at stream bits 32 + 28i .. 32 + 28i + 27, least significant bit first: two
  // coefficients fill exactly seven bytes.
  for (std::size_t pair = 0; pair < kCoefficientCount / 2; ++pair) {
    // Pair 1 starts at byte 11, and the last pair, 127, covers bytes 893 to 899, the end of the
    // 900 checked above.
    const std::uint8_t* p = bytes.data() + 4 + 7 * pair;
    std::uint64_t word = 0;
    for (int i = 0; i < 7; ++i) word |= std::uint64_t(p[i]) << (8 * i);
    const std::uint64_t even = word & 0x0FFFFFFF;
    // Only 56 bits of the word are filled, so the shift leaves exactly 28 and needs no mask. Bytes
    // 01 00 00 20 00 00 00 give the word 0x20000001, hence even = 1 and odd = 2.
    const std::uint64_t odd = word >> 28;
    // Values from the modulus upward are refused, not reduced.
    if (even > kMaxCoefficient || odd > kMaxCoefficient) return common::fail("murok q28 poly coeff out of range");
  }
  return {};
}

common::Status validate_murok_poly(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  if (auto status = refuse_repeated(*fields, {1, 2, 3}, "poly"); !status) return status;
  const ProtoField* domain_field = find_field(*fields, 1);
  const std::uint64_t domain = u64_of(domain_field);
  if (domain != 1 && domain != 2) return common::fail("bad murok poly domain");

  const ByteSpan raw = bytes_of(find_field(*fields, 2));
  const ByteSpan packed = bytes_of(find_field(*fields, 3));
  // At most one encoding may carry data. If both are empty, the raw length check below fails on
  // size 0.
  if (!raw.empty() && !packed.empty()) return common::fail("murok poly has multiple coefficient encodings");
  if (!packed.empty()) return validate_murok_poly_q28(domain, packed);
  if (raw.size() != kRawPolyBytes) return common::fail("bad murok poly coeff length");
  for (std::size_t i = 0; i < kCoefficientCount; ++i) {
    // The exact length check above keeps this four-byte load inside the span up to the last
    // coefficient.
    if (common::load_le32(raw.data() + 4 * i) > kMaxCoefficient) return common::fail("murok poly coeff out of range");
  }
  return {};
}

common::Status validate_murok_polyvec(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  std::size_t polys = 0;
  for (const auto& field : *fields) {
    // Other field numbers are skipped, so only field 1 counts towards the vector.
    if (field.num != 1) continue;
    if (field.wire != WireType::kBytes) return common::fail("bad murok poly wire");
    if (auto status = validate_murok_poly(field.bytes); !status) return status;
    ++polys;
  }
  if (polys == 0) return common::fail("empty murok polyvec");
  return {};
}

common::Status validate_single_murok_polyvec_container(ByteSpan bytes, std::string_view name) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  const ProtoField* vector = nullptr;
  std::size_t count = 0;
  for (const auto& field : *fields) {
    if (field.num != 1) continue;
    if (field.wire != WireType::kBytes) return common::fail("bad murok {} polyvec wire", name);
    vector = &field;
    ++count;
  }
  // Counting every occurrence catches both none and several. Past this line `vector` is set, which
  // makes the dereference below valid.
  if (count != 1) return common::fail("bad murok {} polyvec count", name);
  return validate_murok_polyvec(vector->bytes);
}

common::Result<std::vector<Hash32>> parse_murok_ring_commitment_set(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  std::vector<Hash32> members;
  members.reserve(kMurokRingSize);
  for (const auto& field : *fields) {
    if (field.num != 1) continue;
    if (field.wire != WireType::kBytes) return common::fail("bad murok commitment member wire type");
    if (auto status = validate_single_murok_polyvec_container(field.bytes, "commitment"); !status) {
      return common::fail(status.error());
    }
    // The digest covers the whole container as encoded, and the result keeps the digests in input
    // order.
    const Hash32 digest = hash_murok_domain(kCommitmentDomain, field.bytes);
    // Members are compared by digest, so two entries with identical bytes are caught here.
    if (std::find(members.begin(), members.end(), digest) != members.end()) {
      return common::fail("duplicate murok ring member");
    }
    members.push_back(digest);
  }
  if (members.size() != kMurokRingSize) return common::fail("bad murok ring member count");
  return members;
}

common::Result<MurokEncryptedOutput> parse_murok_encrypted_output(ByteSpan note) {
  auto fields = canonical_fields(note);
  if (!fields) return common::fail(fields.error());
  if (auto status = refuse_repeated(*fields, {1, 2, 6, 7, 8, 9}, "output"); !status) {
    return common::fail(status.error());
  }
  const ProtoField* commitment = find_field(*fields, 2);
  const ProtoField* scheme = find_field(*fields, 6);
  if (commitment && commitment->wire != WireType::kBytes) return common::fail("bad output commitment wire");
  if (scheme && scheme->wire != WireType::kVarint) return common::fail("bad output encryption scheme wire");

  // An absent commitment also yields empty bytes, so this test protects the pointer dereferences
  // that follow.
  if (bytes_of(commitment).empty()) return common::fail("missing output commitment");
  if (auto status = validate_single_murok_polyvec_container(commitment->bytes, "commitment"); !status) {
    return common::fail(status.error());
  }
  // A note without a scheme field reads as 0 and fails here too.
  if (low32(scheme) != 1) return common::fail("murok consensus requires ML-KEM output notes");
  if (bytes_of(find_field(*fields, 7)).size() != kMlKem768CiphertextBytes) {
    return common::fail("bad ML-KEM encapsulation length");
  }
  if (bytes_of(find_field(*fields, 8)).empty() || bytes_of(find_field(*fields, 9)).empty()) {
    return common::fail("missing encrypted output payload/context");
  }
  MurokEncryptedOutput result;
  result.scheme = 1;
  // This hash covers the entire note, so it depends on every field in it, while the commitment
  // hash below covers field 2 alone.
  result.out.one_time_pub = hash_murok_domain(kEncryptedNoteDomain, note);
  result.out.commitment = hash_murok_domain(kCommitmentDomain, commitment->bytes);
  // The full note is kept so that extract_murok_output_raw_commitment can later recover the
  // commitment bytes from it.
  result.out.ecdh_info.assign(note.begin(), note.end());
  return result;
}

common::Result<std::uint64_t> parse_murok_fee_block(ByteSpan bytes) {
  auto fields = canonical_fields(bytes);
  if (!fields) return common::fail(fields.error());
  if (auto status = refuse_repeated(*fields, {1, 2, 4}, "fee block"); !status) return common::fail(status.error());
  // Like the library, only varint occurrences carry the amount and the flag.
  const ProtoField* amount = find_field(*fields, 1);
  const ProtoField* unblinded = find_field(*fields, 4);
  if (!amount || amount->wire != WireType::kVarint) return common::fail("missing murok fee amount");
  // A flag that is present but zero is refused just like a missing one.
  if (!unblinded || unblinded->wire != WireType::kVarint || unblinded->u == 0) {
    return common::fail("murok fee block must be unblinded");
  }
  return amount->u;
}

common::Result<std::optional<common::Bytes>> extract_murok_output_raw_commitment(ByteSpan note) {
  auto fields = canonical_fields(note);
  if (!fields) return common::fail(fields.error());
  const ProtoField* commitment = find_field(*fields, 2);  // the first field 2
  // Nullopt means the note has no commitment field; a commitment that is present but malformed is
  // an error instead.
  if (!commitment) return std::nullopt;
  if (commitment->wire != WireType::kBytes) return common::fail("bad murok output commitment wire");
  if (auto status = validate_single_murok_polyvec_container(commitment->bytes, "commitment"); !status) {
    return common::fail(status.error());
  }
  return common::Bytes(commitment->bytes.begin(), commitment->bytes.end());
}

std::vector<Hash32> murok_output_commitment_hashes(const TxOutMurokNative& out) {
  // The stored commitment always comes first. A second hash is added only when the note yields a
  // valid commitment with a different digest; an unreadable note adds nothing. An output built by
  // parse_murok_encrypted_output gives one hash, since both digests come from the same bytes.
  std::vector<Hash32> hashes{out.commitment};
  auto raw = extract_murok_output_raw_commitment(out.ecdh_info);
  if (raw && raw->has_value()) {
    const Hash32 digest = hash_murok_domain(kCommitmentDomain, **raw);
    if (digest != out.commitment) hashes.push_back(digest);
  }
  return hashes;
}

}  // namespace tarvel::muroknative
