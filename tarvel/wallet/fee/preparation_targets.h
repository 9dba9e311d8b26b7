#pragma once
// Choosing what a preparation self-send merges. A later transfer always spends exactly one input,
// so to pay an amount larger than any single owned output the wallet first merges a few outputs
// into one of its own. These two pure functions pick the sizes worth aiming at and, for one size,
// the fewest outputs whose sum reaches it.
//
// Amounts are base units (1 TVL = 100,000,000). Sums saturate at 2^64 − 1. No state, no I/O.

#include <cstdint>
#include <span>
#include <vector>

#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

// Only the largest outputs are searched, which bounds the combination search.
inline constexpr std::size_t kMaxPreparationCandidates = 24;

// The target sizes worth trying for a wanted amount `target`, distinct, non-zero and descending:
// the amount split over up to 4 slots (5 above 1500 TVL with maxInputs >= 5, 3 below 300 TVL), the
// fill left after the outputs that already cover a slot, scaled variants of both, and the round
// sizes from 25 to 2000 TVL that do not exceed the target. Empty for target 0.
std::vector<std::uint64_t> preparation_candidate_targets(std::span<const OwnedOutput> outputs, std::uint64_t target,
                                                         int max_inputs);

// The fewest of the 24 largest outputs (rotated left by `rotation` to vary the choice between
// calls) whose sum reaches `target`, at most `max_inputs` of them, and among as many the smallest
// sum (the first found on a tie); amount descending, ties by gidx ascending. The search tries 2,
// 3, ... picks and makes a pick only while enough outputs follow it to complete that many, so a
// single output that reaches the target alone is a result (no merge is needed for that size). When
// no combination reaches the target, the leading outputs up to `max_inputs`, or nothing when fewer
// than two; nothing when `outputs` is empty or max_inputs < 2.
std::vector<OwnedOutput> choose_targeted_preparation_outputs(std::span<const OwnedOutput> outputs,
                                                             std::uint64_t target, int max_inputs, int rotation);

}  // namespace tarvel::wallet
