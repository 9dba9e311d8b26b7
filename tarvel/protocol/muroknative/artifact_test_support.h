#pragma once
// Test-only builders of proof artifacts, field by field, so every branch of the chain's artifact
// reader can be reached without the proof library. Everything here writes canonical protobuf unless
// a test appends other bytes itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative::testing {

using common::Bytes;
using common::ByteSpan;

// A protobuf message under construction.
class Message {
 public:
  Message& varint(std::uint32_t field, std::uint64_t value) {
    write_proto_varint_field(out_, field, value);
    return *this;
  }
  Message& bytes(std::uint32_t field, ByteSpan data) {
    write_proto_bytes_field(out_, field, data);
    return *this;
  }
  Message& raw(ByteSpan data) {
    out_.bytes(data);
    return *this;
  }
  Bytes take() { return out_.take(); }

 private:
  common::ByteWriter out_;
};

inline constexpr std::uint32_t kQ = 167772161;

// 256 coefficients: `first` at index 0, then i * 7 + seed for the rest (all below q).
inline std::vector<std::uint32_t> coefficients(std::uint32_t first, std::uint32_t seed = 0) {
  std::vector<std::uint32_t> c(256);
  c[0] = first;
  for (std::uint32_t i = 1; i < 256; ++i) c[i] = i * 7 + seed;
  return c;
}

// The 900-byte Q28 form; `form_flag` is byte 0.
inline Bytes q28_bytes(const std::vector<std::uint32_t>& c, std::uint8_t form_flag) {
  Bytes out(900, 0);
  out[0] = form_flag;
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t bit = 0; bit < 28; ++bit) {
      if ((c[i] >> bit) & 1) {
        const std::size_t b = 32 + 28 * i + bit;
        out[b / 8] |= std::uint8_t(1u << (b % 8));
      }
    }
  }
  return out;
}

inline Bytes raw_coeff_bytes(const std::vector<std::uint32_t>& c) {
  Bytes out(1024);
  for (std::size_t i = 0; i < c.size(); ++i) common::store_le32(out.data() + 4 * i, c[i]);
  return out;
}

// An `EncodedPoly` in the Q28 form, as the library writes it (domain 1 = coefficient form).
inline Bytes poly_q28(std::uint32_t domain, const std::vector<std::uint32_t>& c) {
  return Message().varint(1, domain).bytes(3, q28_bytes(c, domain == 2 ? 1 : 0)).take();
}

inline Bytes poly_raw(std::uint32_t domain, const std::vector<std::uint32_t>& c) {
  return Message().varint(1, domain).bytes(2, raw_coeff_bytes(c)).take();
}

inline Bytes polyvec(const std::vector<Bytes>& polys) {
  Message m;
  for (const auto& p : polys) m.bytes(1, p);
  return m.take();
}

// A `Commitment` (or linking tag): one field 1 with a two-polynomial vector distinct per seed.
inline Bytes polyvec_container(std::uint32_t seed) {
  return Message()
      .bytes(1, polyvec({poly_q28(1, coefficients(seed, 1)), poly_q28(1, coefficients(seed, 2))}))
      .take();
}

inline Bytes ring_set(std::uint32_t seed, std::size_t members = 64) {
  Message m;
  for (std::size_t i = 0; i < members; ++i) m.bytes(1, polyvec_container(seed * 1000 + std::uint32_t(i)));
  return m.take();
}

inline Bytes fixed32(std::uint8_t fill) { return Message().bytes(1, Bytes(32, fill)).take(); }

// The commitment of output_note(seed).
inline Bytes note_commitment(std::uint32_t seed) { return polyvec_container(500000 + seed); }

// A ring set whose members are the commitments of output_note(seed) for each of `note_seeds`, in order.
inline Bytes ring_of_notes(std::span<const std::uint32_t> note_seeds) {
  Message m;
  for (std::uint32_t seed : note_seeds) m.bytes(1, note_commitment(seed));
  return m.take();
}

// An ML-KEM `EncryptedOutputNote`.
inline Bytes output_note(std::uint32_t seed) {
  return Message()
      .bytes(1, fixed32(0))
      .bytes(2, note_commitment(seed))
      .varint(6, 1)
      .bytes(7, Bytes(1088, std::uint8_t(seed)))
      .bytes(8, Bytes(48, 0xE1))
      .bytes(9, Bytes(32, 0xC7))
      .take();
}

inline Bytes fee_block(std::uint64_t amount) {
  return Message().varint(1, amount).bytes(2, {}).varint(4, 1).take();
}

struct HeaderValues {
  std::uint64_t version = 1;
  std::uint64_t network_id = 0;
  std::uint64_t parameter_set = 19;
  std::optional<std::uint8_t> crs_id_fill = std::nullopt;
  std::uint64_t value5 = 0;
  std::uint64_t ring_size = 64;
  std::uint64_t input_count = 1;
  std::uint64_t output_count = 1;
  std::uint64_t fee = 1000;
  std::uint64_t proof_system = 1;
};

// A `ProofHeader` in the library's field order.
inline Bytes header(const HeaderValues& h) {
  Message m;
  m.varint(1, h.version).varint(2, h.network_id).varint(3, h.parameter_set);
  if (h.crs_id_fill) m.bytes(4, fixed32(*h.crs_id_fill));
  m.varint(5, h.value5).varint(6, h.ring_size).varint(7, h.input_count).varint(8, h.output_count);
  m.bytes(9, fixed32(0)).varint(10, h.fee).varint(11, h.proof_system);
  return m.take();
}

// The sections of an artifact. build() writes them as the library does (public part, size profile,
// compact proof, digest) with a size profile computed for the bytes it emits.
struct ArtifactParts {
  Bytes header_bytes = header({});
  std::vector<Bytes> rings{ring_set(1)};
  std::vector<Bytes> tags{polyvec_container(900001)};
  std::vector<Bytes> outputs{output_note(1)};
  std::optional<Bytes> fee = fee_block(1000);
  Bytes compact{Bytes(96, 0xCC)};
  Bytes native{Bytes(64, 0x4E)};
  Bytes extra{Bytes(40, 0xEE)};
  Bytes action{Bytes(32, 0xAC)};
  Bytes digest{Bytes(32, 0xD1)};
  bool with_profile = true;
  // Bytes added after the digest: counted in the profile's artifact length only.
  Bytes appended;
  // Write the compact proof first instead of after the public part.
  bool compact_first = false;
  // Overrides of the computed profile, applied after the fixed point (pairs of field number, value).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> profile_overrides;
  // Writes the profile's 14 values (field order); the default is the canonical encoding.
  std::function<Bytes(const std::vector<std::uint64_t>&)> write_profile = canonical_profile;

  Bytes public_part_without_profile() const {
    Message m;
    m.bytes(1, header_bytes);
    for (const auto& r : rings) m.bytes(10, r);
    for (const auto& t : tags) m.bytes(11, t);
    for (const auto& o : outputs) m.bytes(20, o);
    if (fee) m.bytes(21, *fee);
    if (!native.empty()) m.bytes(32, native);
    if (!extra.empty()) m.bytes(40, extra);
    if (!action.empty()) m.bytes(41, action);
    return m.take();
  }

  static std::uint64_t sum(const std::vector<Bytes>& parts) {
    std::uint64_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
  }

  static std::size_t field_length(std::uint32_t field, std::size_t payload) {
    return proto_varint_length(std::uint64_t(field) << 3 | 2) + proto_varint_length(payload) + payload;
  }

  // The profile's 14 values in field order, as plain varints.
  static Bytes canonical_profile(const std::vector<std::uint64_t>& values) {
    Message m;
    for (std::uint32_t i = 0; i < values.size(); ++i) m.varint(i + 1, values[i]);
    return m.take();
  }

  Bytes profile() const {
    const std::size_t public_length = public_part_without_profile().size();
    const std::size_t tail = (compact.empty() ? 0 : field_length(30, compact.size())) +
                             field_length(50, digest.size()) + appended.size();
    std::vector<std::uint64_t> v{1, 0, 0, compact.size(), native.size(), extra.size(), action.size(),
                                 sum(rings), sum(tags), sum(outputs), fee ? fee->size() : 0,
                                 header_bytes.size(), 32, 0};
    for (int round = 0; round < 8; ++round) {
      const std::size_t own = write_profile(v).size();
      v[13] = own;
      v[2] = public_length + field_length(51, own);
      v[1] = v[2] + tail;
    }
    for (const auto& [field, value] : profile_overrides) v[field - 1] = value;
    return write_profile(v);
  }

  Bytes build() const {
    Message m;
    if (compact_first) m.bytes(30, compact);
    m.raw(public_part_without_profile());
    if (with_profile) m.bytes(51, profile());
    if (!compact_first && !compact.empty()) m.bytes(30, compact);
    m.bytes(50, digest);
    m.raw(appended);
    return m.take();
  }
};

}  // namespace tarvel::muroknative::testing
