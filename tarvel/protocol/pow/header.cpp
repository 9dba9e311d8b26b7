/*
 * Converts a header between its fields and a fixed 80-byte layout, hashes that layout, and checks
 * the hash against the target that the header's own bits encode. serialize and parse mirror each
 * other offset by offset, so a change to one needs the same change in the other and in
 * search_nonce, which writes the nonce bytes in place.
 */
#include "tarvel/protocol/pow/header.h"

#include <cassert>
#include <cstring>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/pow/target.h"

namespace tarvel::pow {

std::array<std::uint8_t, kHeaderSize> HeaderV1::serialize() const {
  std::array<std::uint8_t, kHeaderSize> out;
  common::store_le32(out.data(), std::uint32_t(version));
  std::memcpy(out.data() + 4, prev_hash.data(), 32);
  std::memcpy(out.data() + 36, merkle_root.data(), 32);
  common::store_le32(out.data() + 68, time);
  common::store_le32(out.data() + 72, bits);
  common::store_le32(out.data() + 76, nonce);
  return out;
}

HeaderV1 HeaderV1::parse(common::ByteSpan bytes) {
  // Building with NDEBUG removes this check, so the caller must measure the buffer first, as
  // parse_block_v1 does.
  assert(bytes.size() >= kHeaderSize);
  HeaderV1 header;
  header.version = std::int32_t(common::load_le32(bytes.data()));
  std::memcpy(header.prev_hash.data(), bytes.data() + 4, 32);
  std::memcpy(header.merkle_root.data(), bytes.data() + 36, 32);
  header.time = common::load_le32(bytes.data() + 68);
  header.bits = common::load_le32(bytes.data() + 72);
  header.nonce = common::load_le32(bytes.data() + 76);
  return header;
}

hash::Hash HeaderV1::hash_le() const { return hash::hash256d(serialize()); }

std::optional<std::uint32_t> first_valid_nonce(HeaderV1 header) {
  const BigInt target = bits_to_target(header.bits);
  // The counter is 64 bits wide because a 32-bit one would wrap from 0xFFFFFFFF to 0 and never end
  // the loop.
  for (std::uint64_t nonce = 0; nonce <= 0xFFFFFFFF; ++nonce) {
    header.nonce = std::uint32_t(nonce);
    if (cmp_hash_le_to_target(target, header.hash_le())) return header.nonce;
  }
  return std::nullopt;
}

common::Status validate_header_pow(const HeaderV1& header, const params::ChainParams& params) {
  const BigInt target = bits_to_target(header.bits);
  if (target <= 0) return common::fail("invalid target");
  // Without this bound a header could name an easier target in its own bits and pass the hash
  // check.
  if (target > bits_to_target(params.pow_limit_bits)) return common::fail("target above pow limit");
  if (!cmp_hash_le_to_target(target, header.hash_le())) return common::fail(kInsufficientWorkError);
  return {};
}

}  // namespace tarvel::pow
