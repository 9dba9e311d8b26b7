/*
 * Searches for a nonce whose double SHA-256 header hash meets the target. Checks that don't
 * involve the nonce run once, then the state after the first 64 bytes is reused while the loop
 * rewrites the last four bytes of one shared buffer. Work is cut into batches so that the stop
 * token is read between them, not per nonce.
 */
#include "tarvel/protocol/pow/nonce_search.h"

#include <algorithm>
#include <array>
#include <span>

#include "primitives/sha256_midstate.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/pow/target.h"

namespace tarvel::pow {
namespace {

using TargetLe = std::array<std::uint8_t, 32>;

// REQUIRES: 0 <= target < 2^256 (checked against the proof-of-work limit by the caller).
TargetLe target_le_bytes(const BigInt& target) {
  // export_bits writes only the bytes the number needs, most significant first, so they are
  // aligned to the end of `be` to keep the leading zeros. A target of 0x123456 exports 12 34 56
  // into be[29..31], and the reversal gives le[0] = 56, le[1] = 34, le[2] = 12.
  TargetLe be{};
  std::array<std::uint8_t, 32> exported{};
  const auto end = boost::multiprecision::export_bits(target, exported.begin(), 8, true);
  const std::size_t used = std::size_t(end - exported.begin());
  std::copy_n(exported.begin(), used, be.end() - used);
  TargetLe le;
  std::reverse_copy(be.begin(), be.end(), le.begin());
  return le;
}

// The hash read as a little-endian number is at most the target.
bool at_or_below(const primitives::Hash256& hash, const TargetLe& target) {
  // Byte 31 is the most significant, so the scan runs downwards and the first differing byte
  // decides.
  for (std::size_t i = 32; i-- > 0;) {
    if (hash[i] != target[i]) return hash[i] < target[i];
  }
  return true;
}

}  // namespace

common::Result<NonceSearchResult> search_nonce(const HeaderV1& header, const params::ChainParams& params,
                                               std::stop_token stop, std::uint64_t max_tries) {
  const BigInt target = bits_to_target(header.bits);
  if (target <= 0) return common::fail("invalid target");
  if (target > bits_to_target(params.pow_limit_bits)) return common::fail("target above pow limit");
  const TargetLe target_le = target_le_bytes(target);

  std::array<std::uint8_t, kHeaderSize> bytes = header.serialize();
  const primitives::Sha256dMidstate midstate(std::span<const std::uint8_t, 64>(bytes.data(), 64));
  // A view into `bytes`, not a copy: each nonce stored at offset 76 is seen by the next hash as
  // tail bytes 12-15.
  const common::ByteSpan tail(bytes.data() + 64, kHeaderSize - 64);
  // 64 bits wide so that it can reach 0x100000000, one past the last nonce. The try limit is
  // capped by the nonces left before it is added, since adding the default UINT64_MAX directly
  // would overflow.
  std::uint64_t nonce = header.nonce;
  // One past the last nonce to try: the wrap, or the try limit, whichever comes first.
  const std::uint64_t last = nonce + std::min<std::uint64_t>(max_tries, 0x100000000 - nonce);
  while (nonce < last) {
    if (stop.stop_requested()) return NonceSearchResult{NonceSearchResult::Outcome::stopped, std::uint32_t(nonce)};
    const std::uint64_t end = std::min<std::uint64_t>(nonce + kNonceStopCheckEvery, last);
    for (; nonce < end; ++nonce) {
      common::store_le32(bytes.data() + 76, std::uint32_t(nonce));
      if (at_or_below(midstate.sha256d_with_tail(tail), target_le)) {
        return NonceSearchResult{NonceSearchResult::Outcome::found, std::uint32_t(nonce)};
      }
    }
  }
  // Only the try limit can leave `last` inside the 32-bit range. From 0xFFFFFF00, 0xFF tries pause
  // at 0xFFFFFFFF, while 0x100 tries use up the range and count as wrapped. With zero tries the
  // loop is skipped and the start nonce comes back as paused.
  if (last <= 0xFFFFFFFF) return NonceSearchResult{NonceSearchResult::Outcome::paused, std::uint32_t(last)};
  return NonceSearchResult{NonceSearchResult::Outcome::wrapped, 0};
}

}  // namespace tarvel::pow
