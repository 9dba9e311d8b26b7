#include "murokcore/proofs/native/range_polyvec.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "murokcore/proofs/native/range_digest.h"
#include "primitives/blake3_shared_tail.h"

namespace murok::proofs::native {

PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, const AmountCrs& crs) {
  // The product goes through the NTT (the exact product in R_q, equal to the schoolbook one) on a
  // copy of z whose invalid members are replaced by zero, which is what they contribute.
  PolyVec<6> operand = z;
  for (lattice::Poly& p : operand.polys)
    if (!lattice::is_valid_coeff_operand(p)) p = lattice::Poly{};
  PolyVec<5> out = crs.mul(operand);
  lattice::polyvec_add_assign(out, e);
  return out;
}

PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, lattice::SeedView crs,
                               common::ByteSpan context) {
  return polyvec_linear_eval(z, e, AmountCrs::derive(crs, context));
}

template <std::size_t K>
PolyVec<K> derive_sigma_polyvec(std::string_view label, std::uint8_t role, std::uint32_t index,
                                std::uint32_t bit_position, std::uint8_t branch,
                                const lattice::MlweAmountCommitmentV5& bit_commitment, lattice::SeedView crs,
                                common::ByteSpan context) {
  static_assert(K == 5 || K == 6);
  assert(label.size() == (K == 6 ? 46 : 44));
  constexpr std::size_t kFirstDrawn = K == 6 ? 1 : 0;
  constexpr std::size_t kChunk = primitives::Blake3SharedTail::kChunkSize;

  // The digest input of coefficient (m, j): the range digest framing over (role, index, bit position,
  // branch, m, j, image, digest, CRS seed, context). Only m and j change, and they stand in the first
  // chunk after its first whole blocks: every input shares those blocks and all bytes after the
  // chunk, which are hashed once.
  common::Bytes message;
  const auto part = [&message](common::ByteSpan bytes) {
    std::uint8_t len[8];
    common::store_le64(len, bytes.size());
    message.insert(message.end(), len, len + 8);
    message.insert(message.end(), bytes.begin(), bytes.end());
  };
  std::uint8_t le[4];
  const auto part_u32 = [&](std::uint32_t v) {
    common::store_le32(le, v);
    part(le);
  };
  message.insert(message.end(), range_ipa_hidden::kRangeDigestPrefix.begin(),
                 range_ipa_hidden::kRangeDigestPrefix.end());
  part(common::as_bytes(label));
  part(common::ByteSpan(&role, 1));
  part_u32(index);
  part_u32(bit_position);
  part(common::ByteSpan(&branch, 1));
  const std::size_t prefix_size = message.size() / 64 * 64;  // the whole blocks before m
  const std::size_t member_at = message.size() + 8 - prefix_size;  // past the length prefix, within the head
  part_u32(0);
  const std::size_t coefficient_at = message.size() + 8 - prefix_size;
  part_u32(0);
  part(lattice::image_array(bit_commitment.commitment));
  part(bit_commitment.commitment_digest);
  part(crs);
  part(context);
  assert(prefix_size + coefficient_at + 4 <= kChunk && message.size() > kChunk);

  const common::ByteSpan all(message);
  const primitives::Blake3SharedTail hasher(all.first(prefix_size), all.subspan(kChunk));
  const std::size_t head_size = hasher.head_size();
  const common::ByteSpan head = all.subspan(prefix_size, head_size);
  constexpr std::size_t kCount = (K - kFirstDrawn) * lattice::kN;
  constexpr std::size_t kBatch = 64;
  common::Bytes heads(kBatch * head_size);
  std::array<lattice::Digest32, kCount> digests;
  for (std::size_t first = 0; first < kCount; first += kBatch) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::uint8_t* at = heads.data() + i * head_size;
      std::copy(head.begin(), head.end(), at);
      common::store_le32(at + member_at, static_cast<std::uint32_t>(kFirstDrawn + (first + i) / lattice::kN));
      common::store_le32(at + coefficient_at, static_cast<std::uint32_t>((first + i) % lattice::kN));
    }
    hasher.hash(heads, std::span(digests).subspan(first, kBatch));
  }

  PolyVec<K> out;
  for (std::size_t m = kFirstDrawn, at = 0; m < K; ++m) {
    for (std::uint32_t j = 0; j < lattice::kN; ++j, ++at) {
      const std::uint64_t small = common::load_le64(digests[at].data()) % 17;  // 0..16, i.e. -8..8 after the shift
      out[m].coeffs[j] = lattice::csub_q(small + lattice::kQ - 8);
    }
  }
  return out;
}

template PolyVec<5> derive_sigma_polyvec<5>(std::string_view, std::uint8_t, std::uint32_t, std::uint32_t, std::uint8_t,
                                            const lattice::MlweAmountCommitmentV5&, lattice::SeedView,
                                            common::ByteSpan);
template PolyVec<6> derive_sigma_polyvec<6>(std::string_view, std::uint8_t, std::uint32_t, std::uint32_t, std::uint8_t,
                                            const lattice::MlweAmountCommitmentV5&, lattice::SeedView,
                                            common::ByteSpan);

}  // namespace murok::proofs::native
