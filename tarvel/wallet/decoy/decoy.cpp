#include "tarvel/wallet/decoy/decoy.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>

#include "common/bytes.h"

namespace tarvel::decoy {

common::Result<std::uint64_t> crypto_rand_uint64(std::uint64_t n, common::RandomSource& random) {
  if (n == 0) return common::fail("empty random range");
  if (n == 1) return 0;
  // Draw exactly the bits n - 1 needs (whole bytes, the excess high bits masked off) and draw again
  // while the value is not below n: every value below n is equally likely, and fewer than half of
  // the draws are refused.
  const int bits = std::bit_width(n - 1);
  const std::size_t byte_count = static_cast<std::size_t>((bits + 7) / 8);
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::array<std::uint8_t, 8> bytes{};
  for (;;) {
    random.fill(std::span(bytes).first(byte_count));
    const std::uint64_t value = common::load_le64(bytes.data()) & mask;
    if (value < n) return value;
  }
}

bool accepts_height_by_age_mixture(std::uint64_t height, std::uint64_t tip, common::RandomSource& random) {
  if (tip == 0 || tip < height) return true;
  const std::uint64_t age = tip - height;
  const std::uint64_t r = *crypto_rand_uint64(100, random);
  if (r < 20) return true;
  if (r < 90) return age <= (tip * 40 / 2) / 50 + 128;
  const std::uint64_t far = tip / 4 < 128 ? 0 : tip / 4;
  return age >= far;
}

common::Result<std::vector<DecoyRef>> StaticSelector::select_decoys(std::int64_t count,
                                                                    std::span<const std::uint64_t> exclude) {
  if (count <= 0) return std::vector<DecoyRef>{};
  const std::uint64_t wanted = static_cast<std::uint64_t>(count);
  // More decoys than candidates can never be found; failing at once spares a budget of draws that
  // grows with the count.
  if (wanted > candidates_.size()) return common::fail(kInsufficientDecoysError);
  const std::unordered_set<std::uint64_t> excluded(exclude.begin(), exclude.end());
  std::uint64_t tip = 0;
  for (const DecoyRef& candidate : candidates_) tip = std::max(tip, candidate.height);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_count = wanted > kMax / 512 ? kMax : wanted * 512;
  const std::uint64_t budget = std::max<std::uint64_t>(per_count, candidates_.size() * 4);
  std::unordered_set<std::uint64_t> picked_gidx;
  std::vector<DecoyRef> picked;
  picked.reserve(std::min<std::uint64_t>(wanted, candidates_.size()));
  for (std::uint64_t attempt = 0; attempt < budget && picked.size() < wanted && !candidates_.empty(); ++attempt) {
    const DecoyRef& candidate = candidates_[*crypto_rand_uint64(candidates_.size(), random_)];
    if (excluded.contains(candidate.gidx) || picked_gidx.contains(candidate.gidx)) continue;
    if (!accepts_height_by_age_mixture(candidate.height, tip, random_)) continue;
    picked_gidx.insert(candidate.gidx);
    picked.push_back(candidate);
  }
  if (picked.size() < wanted) return common::fail(kInsufficientDecoysError);
  crypto_shuffle(std::span(picked), random_);
  return picked;
}

common::Result<BuiltRing> build_ring(std::uint64_t real_gidx, std::span<const std::uint64_t> decoy_gidx,
                                     common::RandomSource& random) {
  if (decoy_gidx.size() != kDecoysPerRing) return common::fail("invalid decoy count for mandatory ring size");
  BuiltRing ring;
  ring.members.reserve(kRingSize);
  ring.members.push_back(real_gidx);
  std::unordered_set<std::uint64_t> seen{real_gidx};
  for (const std::uint64_t gidx : decoy_gidx) {
    if (!seen.insert(gidx).second) return common::fail("duplicate ring member");
    ring.members.push_back(gidx);
  }
  crypto_shuffle(std::span(ring.members), random);
  ring.real_index = static_cast<std::size_t>(std::ranges::find(ring.members, real_gidx) - ring.members.begin());
  return ring;
}

}  // namespace tarvel::decoy
