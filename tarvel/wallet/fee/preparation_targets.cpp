/*
 * Decides which merged sizes are worth trying and which outputs to merge for one of them. The
 * planner first turns its target into a descending list of aims, then asks for a set of outputs
 * for each aim and input limit. That choice sorts and trims the outputs, searches for the smallest
 * combination reaching the aim, and otherwise merges from the front of the list. It works on
 * copies and calls neither node nor wallet.
 */
#include "tarvel/wallet/fee/preparation_targets.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "tarvel/node/rpcclient/suggested_fee.h"

namespace tarvel::wallet {
namespace {

constexpr std::uint64_t kCoin = 100'000'000;

// Goes through a double, so values above 2^53 may be rounded; the results serve as sizes to aim
// for, not as exact sums.
std::uint64_t ceil_times(std::uint64_t value, double factor) {
  return rpcclient::ceil_to_u64(static_cast<double>(value) * factor);
}

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t parts) {
  return rpcclient::ceil_to_u64(static_cast<double>(value) / static_cast<double>(parts));
}

// Largest first; equal amounts by gidx, so the order never depends on how the store listed them.
std::vector<OwnedOutput> largest_first(std::span<const OwnedOutput> outputs) {
  std::vector<OwnedOutput> sorted(outputs.begin(), outputs.end());
  std::sort(sorted.begin(), sorted.end(), [](const OwnedOutput& a, const OwnedOutput& b) {
    return a.amount != b.amount ? a.amount > b.amount : a.gidx < b.gidx;
  });
  return sorted;
}

// Depth-first search over index-ordered combinations of at most `k` elements whose sum reaches the
// target, keeping the one with the fewest elements and, among those, the smallest sum.
class CombinationSearch {
 public:
  CombinationSearch(std::span<const OwnedOutput> list, std::uint64_t target) : list_(list), target_(target) {
    suffix_.assign(list.size() + 1, 0);
    // Filled from the back because each entry builds on the next: amounts 50, 30, 20 give 100, 50,
    // 20, 0.
    for (std::size_t i = list.size(); i-- > 0;) suffix_[i] = saturating_add(suffix_[i + 1], list[i].amount);
  }

  // Returns positions in the list, not outputs. Each call starts afresh; `best_sum_` needs no
  // reset because it is read only once `best_` is set.
  std::optional<std::vector<std::size_t>> best_of_at_most(std::size_t k) {
    k_ = k;
    best_.reset();
    picks_.clear();
    visit(0, 0);
    return best_;
  }

 private:
  void visit(std::size_t next, std::uint64_t sum) {
    if (sum >= target_) {
      if (!best_ || picks_.size() < best_->size() || (picks_.size() == best_->size() && sum < best_sum_)) {
        best_ = picks_;
        best_sum_ = sum;
      }
      return;
    }
    if (picks_.size() >= k_) return;
    // Any extension would have more elements than the best found, so it could not win.
    if (best_ && picks_.size() >= best_->size()) return;
    // Gives up when even taking everything left falls short. With 50, 30, 20 and target 90, a
    // branch that starts at 30 can reach only 30 + 20 = 50.
    if (saturating_add(sum, suffix_[next]) < target_) return;
    // A pick is made only while enough elements remain after it to complete k picks.
    const std::size_t still_needed = k_ - picks_.size();
    for (std::size_t i = next; i + still_needed <= list_.size(); ++i) {
      picks_.push_back(i);
      visit(i + 1, saturating_add(sum, list_[i].amount));
      picks_.pop_back();
    }
  }

  std::span<const OwnedOutput> list_;
  std::uint64_t target_;
  std::vector<std::uint64_t> suffix_;  // suffix_[i] = sum of list_[i..]
  std::size_t k_ = 0;
  std::vector<std::size_t> picks_;
  std::optional<std::vector<std::size_t>> best_;
  std::uint64_t best_sum_ = 0;
};

}  // namespace

std::vector<std::uint64_t> preparation_candidate_targets(std::span<const OwnedOutput> outputs, std::uint64_t target,
                                                         int max_inputs) {
  if (target == 0) return {};
  const int n = std::max(max_inputs, 2);
  // Slots are the number of outputs the target is imagined split into: normally up to 4, at most 3
  // below 300 kCoin, and 5 above 1500 kCoin if that many inputs are allowed.
  int slots = std::min(n, 4);
  if (target > 1500 * kCoin && n >= 5) slots = 5;
  if (target < 300 * kCoin && slots > 3) slots = 3;
  std::uint64_t per = ceil_div(target, static_cast<std::uint64_t>(slots));
  if (per == 0) per = target;

  // How much of the target the outputs that already cover a slot on their own bring.
  int counted = 0;
  // For a target of 800 kCoin in 4 slots, `per` is 200. A single output of 260 fills one slot and
  // leaves 540 for three, so `fill` becomes 180.
  std::uint64_t sum = 0;
  for (const auto& output : largest_first(outputs)) {
    if (counted >= slots || sum >= target) break;
    if (output.amount < per) continue;
    ++counted;
    sum = saturating_add(sum, output.amount);
  }
  const std::uint64_t rest = sum < target ? target - sum : 0;
  // The floor of half a slot avoids tiny aims when little is missing: with 700 of 800 kCoin
  // covered by one output, `fill` is 100 rather than 100 / 3.
  const std::uint64_t fill =
      rest == 0 ? per
                : std::max(ceil_div(rest, static_cast<std::uint64_t>(std::max(slots - counted, 1))), per / 2);

  std::vector<std::uint64_t> candidates{fill, per, ceil_times(fill, 1.2), ceil_times(per, 1.35)};
  if (fill < rest) candidates.push_back(rest);
  for (const double factor : {0.75, 0.5, 0.33, 0.25}) candidates.push_back(ceil_times(per, factor));
  for (const std::uint64_t tvl : {25, 50, 100, 150, 200, 250, 300, 500, 750, 1000, 1500, 2000}) {
    if (tvl * kCoin <= target) candidates.push_back(tvl * kCoin);
  }
  std::erase(candidates, 0);
  // Sorting has to precede `unique`, which drops only neighbouring duplicates. Descending order
  // also means the planner tries larger aims first.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::vector<OwnedOutput> choose_targeted_preparation_outputs(std::span<const OwnedOutput> outputs,
                                                             std::uint64_t target, int max_inputs, int rotation) {
  if (outputs.empty() || max_inputs < 2) return {};
  auto list = largest_first(outputs);
  // Trimming before the rotation keeps the largest outputs whatever the rotation, and bounds the
  // combination search.
  if (list.size() > kMaxPreparationCandidates) list.resize(kMaxPreparationCandidates);
  if (rotation > 0) {
    std::size_t r = static_cast<std::size_t>(rotation);
    if (r >= list.size()) r %= list.size();
    // With 50, 30, 20 a rotation of 4 wraps to 1 and gives 30, 20, 50. The new order can change
    // which of several equally good combinations is met first, and what the fallback merges.
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(r), list.end());
  }

  CombinationSearch search(list, target);
  for (std::size_t k = 2; k <= static_cast<std::size_t>(max_inputs); ++k) {
    // The result can hold a single output when that one reaches the target alone; the planner
    // skips lists shorter than two.
    if (auto best = search.best_of_at_most(k)) {
      std::vector<OwnedOutput> chosen;
      for (const std::size_t i : *best) chosen.push_back(list[i]);
      return largest_first(chosen);
    }
  }

  // Nothing reaches the target: merge what the list order offers first.
  std::vector<OwnedOutput> fallback;
  // With 50, 30, 20, a target of 200 and two inputs allowed, this takes 50 and 30.
  std::uint64_t sum = 0;
  for (const auto& output : list) {
    if (sum >= target || fallback.size() >= static_cast<std::size_t>(max_inputs)) break;
    fallback.push_back(output);
    sum = saturating_add(sum, output.amount);
  }
  // One output is no merge, so a list with just one that gets this far yields an empty result.
  if (fallback.size() < 2) return {};
  return fallback;
}

}  // namespace tarvel::wallet
