/*
 * Picks decoys by repeated random draws from a fixed list, and mixes a real output with its decoys
 * into a ring. Selection rejects and redraws under a fixed budget, so it ends even when too few
 * candidates qualify. Ring assembly does no selecting: it takes indexes from its caller, checks
 * their number and distinctness, shuffles, and then looks up where the real one landed.
 */
#include "tarvel/wallet/decoy/decoy.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tarvel::decoy {

common::Result<std::vector<DecoyRef>> StaticSelector::select_decoys(std::int64_t count,
                                                                    std::span<const std::uint64_t> exclude) {
  // Must come before the cast, which would turn a negative count into a huge unsigned one.
  if (count <= 0) return std::vector<DecoyRef>{};
  const std::uint64_t wanted = static_cast<std::uint64_t>(count);
  // More decoys than candidates can never be found; failing at once spares a budget of draws that
  // grows with the count.
  if (wanted > candidates_.size()) return common::fail(kInsufficientDecoysError);
  const std::unordered_set<std::uint64_t> excluded(exclude.begin(), exclude.end());
  std::uint64_t tip = 0;
  // Excluded candidates count towards the tip too, so the exclusion list does not shift the ages
  // being tested.
  for (const DecoyRef& candidate : candidates_) tip = std::max(tip, candidate.height);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping. For 50 decoys from 100 candidates the budget is max(25600, 400)
  // = 25600 draws; for 1 from 1000 it is max(512, 4000) = 4000.
  const std::uint64_t per_count = wanted > kMax / 512 ? kMax : wanted * 512;
  const std::uint64_t budget = std::max<std::uint64_t>(per_count, candidates_.size() * 4);
  std::unordered_set<std::uint64_t> picked_gidx;
  std::vector<DecoyRef> picked;
  picked.reserve(std::min<std::uint64_t>(wanted, candidates_.size()));
  for (std::uint64_t attempt = 0; attempt < budget && picked.size() < wanted && !candidates_.empty(); ++attempt) {
    const DecoyRef& candidate = candidates_[common::random_below(random_, candidates_.size())];
    // Draws are made with replacement, so a rejected candidate still costs an attempt. Testing
    // exclusion first keeps the age test from being run on candidates already ruled out.
    if (excluded.contains(candidate.gidx) || picked_gidx.contains(candidate.gidx)) continue;
    if (!accepts_height_by_age_mixture(candidate.height, tip, random_)) continue;
    picked_gidx.insert(candidate.gidx);
    picked.push_back(candidate);
  }
  // Reached when the budget runs out, which also depends on the draws; the picks made so far are
  // dropped.
  if (picked.size() < wanted) return common::fail(kInsufficientDecoysError);
  common::shuffle(std::span(picked), random_);
  return picked;
}

common::Result<BuiltRing> build_ring(std::uint64_t real_gidx, std::span<const std::uint64_t> decoy_gidx,
                                     common::RandomSource& random) {
  if (decoy_gidx.size() != kDecoysPerRing) return common::fail("invalid decoy count for mandatory ring size");
  BuiltRing ring;
  ring.members.reserve(kRingSize);
  ring.members.push_back(real_gidx);
  // Starting with the real index makes a decoy equal to it fail like any other repeat.
  std::unordered_set<std::uint64_t> seen{real_gidx};
  for (const std::uint64_t gidx : decoy_gidx) {
    if (!seen.insert(gidx).second) return common::fail("duplicate ring member");
    ring.members.push_back(gidx);
  }
  // The real output sits at position 0 until here, so without the shuffle its place would give it
  // away.
  common::shuffle(std::span(ring.members), random);
  // Searched for after the shuffle, which moves it. The members are distinct, so there is exactly
  // one match.
  ring.real_index = static_cast<std::size_t>(std::ranges::find(ring.members, real_gidx) - ring.members.begin());
  return ring;
}

}  // namespace tarvel::decoy
