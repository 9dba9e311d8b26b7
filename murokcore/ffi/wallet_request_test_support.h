#pragma once
// Test support: a wallet-shaped TransferProofGenRequest and the CRS configuration to bind, built
// the way a host builds them, through nothing of the library but murokcore.h: protobuf bytes
// written by hand, ring leaves from murok_derive_membership_commitment_v19, recipient keys from
// ML-KEM-768 seeds. The program's test that loads the shared library and the library's own
// pipeline tests share it.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "murokcore/include/murokcore.h"
#include "primitives/mlkem768.h"

namespace murok_test {

using Bytes = std::vector<std::uint8_t>;

// Protobuf fields, minimal varints.
class ProtoWriter {
 public:
  ProtoWriter& varint(std::uint32_t field, std::uint64_t value) {
    put(std::uint64_t{field} << 3);
    put(value);
    return *this;
  }
  ProtoWriter& bytes(std::uint32_t field, const Bytes& value) {
    put(std::uint64_t{field} << 3 | 2);
    put(value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
  }
  ProtoWriter& raw(const Bytes& value) {
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
  }
  operator Bytes() const { return out_; }

 private:
  void put(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out_.push_back(std::uint8_t(v | 0x80));
    out_.push_back(std::uint8_t(v));
  }
  Bytes out_;
};

// The value of the last length-delimited field `number` of a well-formed message (varint fields
// are passed over; other wire types do not occur in the library's answers).
inline Bytes bytes_field(const Bytes& message, std::uint32_t number) {
  std::size_t at = 0;
  const auto varint = [&] {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = message.at(at++);
      value |= std::uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
  };
  Bytes value;
  while (at < message.size()) {
    const std::uint64_t tag = varint();
    const std::uint64_t length = varint();  // the value itself for a varint field
    if ((tag & 7) != 2) continue;
    if (tag >> 3 == number) value.assign(message.begin() + std::ptrdiff_t(at), message.begin() + std::ptrdiff_t(at + length));
    at += length;
  }
  return value;
}

inline Bytes fixed32(const std::array<std::uint8_t, 32>& value) {
  return ProtoWriter().bytes(1, Bytes(value.begin(), value.end()));
}

// A vector of two coefficient-domain polynomials as an EncodedPolyVec2 in the raw form (field 2:
// 256 coefficients as u32 little-endian).
using SmallVector = std::array<std::array<std::uint32_t, MUROK_POLY_COEFFICIENTS>, 2>;
inline Bytes encoded_polyvec2(const SmallVector& v) {
  ProtoWriter vector;
  for (const auto& poly : v) {
    Bytes raw;
    for (std::uint32_t c : poly)
      for (int k = 0; k < 4; ++k) raw.push_back(std::uint8_t(c >> (8 * k)));
    vector.bytes(1, ProtoWriter().varint(1, 1).bytes(2, raw));
  }
  return vector;
}

// Coefficients in [-2, 2] mod q.
inline SmallVector small_vector(std::mt19937_64& rng) {
  SmallVector v;
  std::uniform_int_distribution<int> d(-2, 2);
  for (auto& poly : v)
    for (auto& c : poly) {
      const int x = d(rng);
      c = x < 0 ? MUROK_MODULUS_Q + x : std::uint32_t(x);
    }
  return v;
}

// The library result of a MurokByteBuffer-returning call, copied and released; aborts on failure.
template <typename Call>
Bytes library_result(Call&& call) {
  MurokByteBuffer out{};
  const std::int32_t rc = call(&out);
  Bytes copy(out.ptr, out.ptr + out.len);
  murok_free_byte_buffer(&out);
  if (rc != MUROK_OK) std::abort();
  return copy;
}

inline Bytes ring_leaf(const std::array<std::uint8_t, 32>& seed, const SmallVector& secret) {
  const Bytes encoded = encoded_polyvec2(secret);
  return library_result([&](MurokByteBuffer* out) {
    return murok_derive_membership_commitment_v19(seed.data(), seed.size(), encoded.data(), encoded.size(), out);
  });
}

struct RecipientKey {
  Bytes secret_seed;  // d || z, 64 bytes
  Bytes public_key;   // 1184 bytes
};

// The ML-KEM-768 key pair a receiver derives from its 64-byte seed d || z.
inline RecipientKey recipient_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, primitives::mlkem768::kSeedSize> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(seed_byte + 31 * i);
  const primitives::mlkem768::KeyPair pair = primitives::mlkem768::keypair_from_seed(seed);
  return {Bytes(seed.begin(), seed.end()), Bytes(pair.encapsulation_key.begin(), pair.encapsulation_key.end())};
}

// Two receivers.
inline std::vector<RecipientKey> recipient_keys() { return {recipient_key(1), recipient_key(2)}; }

struct CrsChoice {
  std::uint32_t network_id = 1;
  std::uint32_t parameter_set = 19;
  std::array<std::uint8_t, 32> crs_id{};
  std::array<std::uint8_t, 32> seed_a{};
};

// The CrsConfig of `crs`: version 1, network, parameter set, seed A, seed H, the CRS id.
inline Bytes crs_config(const CrsChoice& crs) {
  std::array<std::uint8_t, 32> seed_h = crs.seed_a;
  seed_h[0] ^= 0xFF;
  return ProtoWriter()
      .varint(1, 1)
      .varint(2, crs.network_id)
      .varint(3, crs.parameter_set)
      .bytes(4, Bytes(crs.seed_a.begin(), crs.seed_a.end()))
      .bytes(5, Bytes(seed_h.begin(), seed_h.end()))
      .bytes(6, fixed32(crs.crs_id));
}

// The recipient key message: version 2, the ML-KEM-768 key, its parameter 768.
inline Bytes recipient_key_message(const RecipientKey& key) {
  return ProtoWriter().varint(2, 2).bytes(10, key.public_key).varint(11, 768);
}

// What the receiver of an output needs to spend it: a spend secret and two seeds.
struct SpendWitness {
  SmallVector secret{};
  std::array<std::uint8_t, 32> same_witness_seed{};
  std::array<std::uint8_t, 32> masking_seed{};

  // "TARVEL_MUROK_V3_WITNESS_V1" ‖ u32 LE length of the secret ‖ the secret as an EncodedPolyVec2
  // ‖ the two seeds: 2158 bytes.
  Bytes envelope() const {
    constexpr std::string_view kMagic = "TARVEL_MUROK_V3_WITNESS_V1";
    Bytes out(kMagic.begin(), kMagic.end());
    const Bytes encoded = encoded_polyvec2(secret);
    for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(encoded.size() >> (8 * k)));
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.insert(out.end(), same_witness_seed.begin(), same_witness_seed.end());
    out.insert(out.end(), masking_seed.begin(), masking_seed.end());
    return out;
  }
};

inline SpendWitness spend_witness(std::mt19937_64& rng) {
  SpendWitness w{small_vector(rng)};
  for (auto* seed : {&w.same_witness_seed, &w.masking_seed})
    for (auto& b : *seed) b = std::uint8_t(rng());
  return w;
}

struct WalletOutput {
  std::uint64_t amount = 0;
  std::size_t recipient = 0;  // index into the recipient keys
  SmallVector commitment{};   // the output's commitment vector (the binding bytes)
  Bytes note_memo{};          // destination field 5 when not empty
  Bytes binding{};            // field 4 in place of the commitment vector when not empty
};

// A one-input transfer over a ring of 64 whose member at `real_index` is the leaf of the spend
// secret and whose other members are leaves of unrelated secrets, as a wallet sends it.
struct WalletTransfer {
  CrsChoice crs;
  std::uint64_t statement_word = 0x5eed;
  std::array<std::uint8_t, 32> asset_id{};
  std::uint64_t input_amount = 0;
  std::vector<WalletOutput> outputs;
  std::uint64_t fee = 0;
  bool with_fee_block = true;  // a fee block with the unblinded flag, as the wallet writes it
  bool with_ring = true;
  Bytes extra_public_data;
  Bytes action_id;
  std::uint32_t real_index = 0;
  std::array<std::uint8_t, 32> same_witness_seed{};
  std::array<std::uint8_t, 32> masking_seed{};
  SmallVector spend_secret{};
  std::vector<Bytes> ring;  // 64 Commitment messages
  std::vector<RecipientKey> recipients;

  Bytes spent_note() const {
    return ProtoWriter().bytes(2, fixed32(asset_id)).varint(3, input_amount).bytes(4, ring[real_index]);
  }
  Bytes secret_record() const { return ProtoWriter().varint(1, 1).bytes(2, encoded_polyvec2(spend_secret)); }
  Bytes witness_seeds() const {
    Bytes seeds(same_witness_seed.begin(), same_witness_seed.end());
    seeds.insert(seeds.end(), masking_seed.begin(), masking_seed.end());
    return seeds;
  }
  Bytes input() const {
    return ProtoWriter().bytes(1, spent_note()).bytes(2, secret_record()).varint(3, real_index).bytes(4, witness_seeds());
  }
  Bytes ring_set() const {
    ProtoWriter set;
    for (const Bytes& member : ring) set.bytes(1, member);
    return set;
  }
  Bytes destination(const WalletOutput& o) const {
    const Bytes vector = encoded_polyvec2(o.commitment);
    ProtoWriter d;
    d.bytes(1, recipient_key_message(recipients[o.recipient])).bytes(2, fixed32(asset_id)).varint(3, o.amount);
    d.bytes(4, o.binding.empty() ? vector : o.binding);
    if (!o.note_memo.empty()) d.bytes(5, o.note_memo);
    return d.bytes(10, ProtoWriter().bytes(1, vector));
  }
  // The memo a wallet seals for output `k`: its recipient key message followed by the envelope of
  // the output's spend witness.
  Bytes witness_memo(std::size_t k, const SpendWitness& witness) const {
    Bytes memo = recipient_key_message(recipients[outputs[k].recipient]);
    const Bytes envelope = witness.envelope();
    memo.insert(memo.end(), envelope.begin(), envelope.end());
    return memo;
  }
  Bytes prover_options() const { return ProtoWriter().varint(1, 1).varint(2, MUROK_RING_SIZE).varint(7, 1); }

  // The request in the wallet's field order, with `input` in place of the wallet's own input when
  // one is given.
  Bytes request(const Bytes& replacement_input = {}) const {
    ProtoWriter r;
    r.varint(1, 1).varint(2, crs.network_id).varint(3, crs.parameter_set).bytes(4, fixed32(crs.crs_id));
    r.varint(5, statement_word).bytes(10, replacement_input.empty() ? input() : replacement_input);
    if (with_ring) r.bytes(11, ring_set());
    for (const WalletOutput& o : outputs) r.bytes(20, destination(o));
    r.varint(21, fee).bytes(22, fixed32(asset_id));
    if (with_fee_block) r.bytes(23, ProtoWriter().varint(1, fee).bytes(2, {}).varint(4, 1));
    if (!extra_public_data.empty()) r.bytes(30, extra_public_data);
    if (!action_id.empty()) r.bytes(32, action_id);
    return r.bytes(40, prover_options());
  }
};

// A transfer of `input_amount` to the two recipients (`amounts`, the rest is the fee), its ring and
// secrets drawn from `seed`, the real member at an index drawn from the same seed.
inline WalletTransfer make_wallet_transfer(std::uint64_t seed, std::vector<RecipientKey> recipients,
                                           std::uint64_t input_amount, std::vector<std::uint64_t> amounts) {
  std::mt19937_64 rng(seed);
  WalletTransfer t;
  t.recipients = std::move(recipients);
  for (auto* bytes : {&t.crs.crs_id, &t.crs.seed_a, &t.asset_id, &t.same_witness_seed, &t.masking_seed})
    for (auto& b : *bytes) b = std::uint8_t(rng());
  t.input_amount = input_amount;
  t.fee = input_amount;
  for (std::size_t k = 0; k < amounts.size(); ++k) {
    t.outputs.push_back({amounts[k], k % t.recipients.size(), small_vector(rng)});
    t.fee -= amounts[k];
  }
  t.real_index = std::uint32_t(rng() % MUROK_RING_SIZE);
  t.spend_secret = small_vector(rng);
  for (std::uint32_t i = 0; i < MUROK_RING_SIZE; ++i) {
    t.ring.push_back(i == t.real_index ? ring_leaf(t.same_witness_seed, t.spend_secret)
                                       : ring_leaf(t.same_witness_seed, small_vector(rng)));
  }
  return t;
}

}  // namespace murok_test
