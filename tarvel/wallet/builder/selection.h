#pragma once
// Coin selection and ring fetching for a send: choosing and claiming the input, completing the
// outputs with change or padding, and fetching 63 decoys and a ring of 64 for each input.
//
// Every send of the wallet spends exactly one output spendable by the version-3 path, chosen
// uniformly among the (at most) 8 best-scored outputs that cover the need alone. The multi-input
// searches serve requests that clear the single-input flags, which no sender passes today.
//
// Scores (lower is better) of a candidate covering the need, with excess = amount - need:
// excess + 2,000,000,000 when 1 <= excess <= 1,999,999,999, else excess; plus 100,000,000 for
// each input beyond the first. A change output below 20 TVL ranks as if 20 TVL larger, and each
// extra input costs as much as 1 TVL of change.
//
// The need (recipients and fee) and the inputs' total are checked sums that refuse to pass 2^64 − 1
// (builder/amounts.h); the searches' own sums saturate. Nothing here keeps state; randomness comes
// from the given source.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "tarvel/wallet/builder/send_types.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {

// What a send needs (recipients and fee) and what the wallet has toward it, when that is less.
struct FundsShortfall {
  std::uint64_t need = 0;
  std::uint64_t have = 0;

  bool operator==(const FundsShortfall&) const = default;
};
// "insufficient funds: need=%d have=%d", carrying its figures: error.value_of(kInsufficientFundsError).
inline constexpr common::ValueMark<FundsShortfall> kInsufficientFundsError{"insufficient funds"};
common::Error insufficient_funds(std::uint64_t need, std::uint64_t have);
inline constexpr common::Sentinel kNoSpendableOutputsError{"no spendable outputs"};
inline constexpr common::Sentinel kOneRealInputError{
    "murok v3 native transfer currently requires exactly one real input"};

inline constexpr std::uint64_t kSmallChangePenalty = 2'000'000'000;
inline constexpr std::uint64_t kExtraInputPenalty = 100'000'000;
inline constexpr std::size_t kBestOutputsToDrawFrom = 8;

// The spend material a version-3 transfer needs of its input, byte for byte.
inline constexpr SpendMaterialSizes kMurokV3SpendMaterial{
    .raw_commitment = kMembershipCommitmentBytes,
    .spend_secret = kEncodedPolyVec2Bytes,
    .same_witness_seed = kWitnessSeedBytes,
    .masking_seed = kWitnessSeedBytes,
};

// MurokV3 set and raw commitment, spend secret and the two seeds of exactly the sizes of
// kMurokV3SpendMaterial.
bool is_murok_v3_spendable(const OwnedOutput& output);
std::vector<OwnedOutput> filter_murok_v3_spendable(std::span<const OwnedOutput> outputs);

// The score of `inputs` outputs summing to `amount` against `need`. REQUIRES: amount >= need.
std::uint64_t selection_score(std::uint64_t amount, std::uint64_t need, std::size_t inputs);

// A uniform index in [0, n). Error: "empty random index range" for n <= 0.
common::Result<int> crypto_rand_index(int n, common::RandomSource& random = common::os_random());

// Positions below refer to the span given.

// Among the outputs covering `need`, sorted by score then gidx, a uniform pick among the first 8
// (the best one when the draw fails); nullopt when none covers it.
std::optional<std::size_t> pick_single_spendable_output(std::span<const OwnedOutput> outputs, std::uint64_t need,
                                                        common::RandomSource& random = common::os_random());

// The multi-input choice: the smallest single cover (ties by gidx), else the scored search over the
// 48 largest (1 to 5 inputs), else the bounded search over the 24 largest (3 to 6 inputs), else the
// largest outputs in turn until they cover the need (all of them when they never do).
std::vector<std::size_t> pick_spendable_outputs(std::span<const OwnedOutput> outputs, std::uint64_t need);

// The lowest-scored set of min_count..max_count outputs among the first `pool_limit` of
// `descending` (sorted by amount descending, ties by gidx) that covers `need`; ties go to the lower
// sum, then the earlier set. Empty when there is none. Positions come in pool order.
std::vector<std::size_t> find_scored_best_combination(std::span<const OwnedOutput> descending, std::uint64_t need,
                                                      int min_count, int max_count, int pool_limit);

// The fewest inputs first, then the smallest covering sum (ties: the earlier set), over the same pool.
std::vector<std::size_t> find_bounded_best_combination(std::span<const OwnedOutput> descending, std::uint64_t need,
                                                       int min_count, int max_count, int pool_limit);

// Chooses the inputs and claims each in the store (mark_frozen), in order, appending each to
// draft.inputs once claimed. Errors: "nil wallet store", "amount overflow: recipients and fee exceed
// 18446744073709551615" (before anything is listed), kNoSpendableOutputsError, "<one-input>:
// selected=%d", "amount overflow: inputs exceed 18446744073709551615" (before anything is claimed),
// "<insufficient funds>: need=%d have=%d", the store's (a lost claim included). Does not release
// what it claimed when it fails afterwards: that is the caller's work.
[[nodiscard]] common::Status select_coins(WalletStore* store, TransferDraft& draft, const SendRequest& request,
                                          common::RandomSource& random = common::os_random());

// Appends the change output (any excess), or a zero padding output when the inputs match exactly
// and there would be fewer than two outputs. Errors: the two amount overflows of select_coins,
// "<insufficient funds>: need=%d have=%d", "change/padding output required but builder/address
// missing", the change builder's.
[[nodiscard]] common::Status add_change_output(TransferDraft& draft, const SendRequest& request);

// For each input: 63 decoys excluding its own gidx, then its ring. Errors: "nil decoy selector",
// the selector's and build_ring's (unchanged).
[[nodiscard]] common::Status fetch_rings(decoy::Selector* selector, std::vector<ResolvedInput>& inputs,
                                         common::RandomSource& random = common::os_random());

}  // namespace tarvel::wallet
