/*
 * Applies the decoy age rule to one height, with at most one random draw.
 */
#include "tarvel/state/policy/decoys.h"

namespace tarvel::policy {

bool accepts_height_by_age_mixture(std::uint64_t height, std::uint64_t tip, common::RandomSource& random) {
  if (tip == 0 || tip < height) return true;
  // Cannot wrap: heights above the tip have already returned.
  const std::uint64_t age = tip - height;
  const std::uint64_t r = common::random_below(random, 100);
  if (r < 20) return true;
  if (r < 90) return age <= (tip * 40 / 2) / 50 + 128;
  const std::uint64_t far = tip / 4 < 128 ? 0 : tip / 4;
  return age >= far;
}

}  // namespace tarvel::policy
