/*
 * Picks the wallet outputs that pay for a transfer, claims them in the store, adds the change
 * output and gives each input its ring of decoys. The three steps share one draft: select_coins
 * fills its inputs, and add_change_output and fetch_rings then work from those inputs, so
 * selection has to come first. Automatic selection tries a single output, then small combinations,
 * then the largest outputs in turn. The searches return positions in the list they were given, not
 * gidx values, and an empty result means that nothing covers the need.
 */
#include "tarvel/wallet/builder/selection.h"

#include <algorithm>
#include <numeric>

#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::wallet {
namespace {

// The fee counts as part of the need. A total that does not fit is an error here, unlike the
// saturating sums of the searches.
common::Result<std::uint64_t> need_of(std::span<const Recipient> recipients, std::uint64_t fee) {
  AmountSum need;
  need.add(fee);
  for (const Recipient& r : recipients) need.add(r.amount);
  return need.total("recipients and fee");
}

// The depth-first search shared by both combination searches. It visits every k-element index set
// of the pool in increasing index order, cutting branches that can no longer reach the need (and,
// when `below_best_sum`, those whose running sum is not below the best sum found so far). Its sums
// saturate: a set whose true sum does not fit still covers the need, and select_coins refuses it.
class CombinationSearch {
 public:
  // The pool is only viewed, so it must outlive the search, and it must be sorted by amount
  // descending or the cut on reachable sums would drop valid sets.
  CombinationSearch(std::span<const OwnedOutput> pool, std::uint64_t need) : pool_(pool), need_(need) {}

  // `better(candidate, best)` decides whether a complete covering set replaces the best.
  template <typename Better>
  void run(std::size_t k, bool below_best_sum, Better&& better) {
    // Only the working set is cleared. The best set survives, so runs for several sizes on one
    // object compete with each other.
    chosen_.clear();
    visit(0, k, 0, below_best_sum, better);
  }

  // An empty best means that no covering set has been found, and best_sum has no meaning until
  // then. visit() keeps best and best_sum; best_score is left to the caller's comparison.
  std::vector<std::size_t> best;
  std::uint64_t best_sum = 0;
  std::uint64_t best_score = 0;

  // The order of two sets of equal score and sum: at the first position whose outputs differ the
  // larger amount, then the smaller gidx, is earlier; a prefix is earlier than its extension.
  bool earlier(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) const {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      const OwnedOutput& x = pool_[a[i]];
      const OwnedOutput& y = pool_[b[i]];
      if (x.amount != y.amount) return x.amount > y.amount;
      if (x.gidx != y.gidx) return x.gidx < y.gidx;
    }
    return a.size() < b.size();
  }

 private:
  // The greatest sum reachable with r more members from s: the next r pool entries (the pool is
  // sorted by amount descending).
  std::uint64_t reachable(std::size_t s, std::size_t r) const {
    std::uint64_t sum = 0;
    for (std::size_t i = s; i < s + r; ++i) sum = saturating_add(sum, pool_[i].amount);
    return sum;
  }

  template <typename Better>
  void visit(std::size_t s, std::size_t r, std::uint64_t t, bool below_best_sum, Better& better) {
    if (r == 0) {
      // The need is tested before the comparison runs, so a comparison may subtract the need from
      // the sum without wrapping.
      if (t >= need_ && better(chosen_, t)) {
        best = chosen_;
        best_sum = t;
      }
      return;
    }
    // The size tests must come before reachable(), which indexes r entries from s unchecked. With
    // amounts 50, 30, 20, a need of 90 and two members to choose, the best reach is 80, so the
    // branch ends at once.
    if (s >= pool_.size() || pool_.size() - s < r || saturating_add(t, reachable(s, r)) < need_) return;
    // Amounts are unsigned, so more members cannot bring the sum back below the best. This holds
    // only for a ranking by sum: under selection_score a larger sum can score better.
    if (below_best_sum && !best.empty() && t >= best_sum) return;
    // The bound leaves room for the r - 1 members still to come: with five entries and r = 3 the
    // last start is 2, followed by 3 and 4.
    for (std::size_t a = s; a <= pool_.size() - r; ++a) {
      chosen_.push_back(a);
      visit(a + 1, r - 1, saturating_add(t, pool_[a].amount), below_best_sum, better);
      chosen_.pop_back();
    }
  }

  std::span<const OwnedOutput> pool_;
  std::uint64_t need_;
  std::vector<std::size_t> chosen_;
};

// A minimum of one member also keeps the inputs - 1 in selection_score from wrapping.
bool valid_search(std::span<const OwnedOutput> descending, int min_count, int max_count) {
  return !descending.empty() && min_count > 0 && max_count >= min_count;
}

}  // namespace

common::Error insufficient_funds(std::uint64_t need, std::uint64_t have) {
  return common::Error::marked(
      kInsufficientFundsError, FundsShortfall{.need = need, .have = have},
      common::Error(fmt::format("{}: need={} have={}", kInsufficientFundsError.text(), need, have)));
}

// The sizes must match exactly, so an output with any part of its spend material absent or cut
// short is left out.
bool is_murok_v3_spendable(const OwnedOutput& o) {
  const SpendMaterialSizes& sizes = kMurokV3SpendMaterial;
  return o.murok_v3 && o.murok_raw_commitment.size() == sizes.raw_commitment &&
         o.murok_spend_secret.size() == sizes.spend_secret &&
         o.murok_same_witness_seed.size() == sizes.same_witness_seed &&
         o.murok_masking_seed.size() == sizes.masking_seed;
}

std::vector<OwnedOutput> filter_murok_v3_spendable(std::span<const OwnedOutput> outputs) {
  std::vector<OwnedOutput> out;
  for (const OwnedOutput& o : outputs) {
    if (is_murok_v3_spendable(o)) out.push_back(o);
  }
  return out;
}

// Lower is better. Requires amount >= need and at least one input, since both subtractions are
// unsigned. For one input and a need of 100, an amount of 100 scores 0 and 101 scores 1 +
// kSmallChangePenalty; once the excess reaches kSmallChangePenalty it counts as it is. Each input
// after the first adds kExtraInputPenalty.
std::uint64_t selection_score(std::uint64_t amount, std::uint64_t need, std::size_t inputs) {
  const std::uint64_t excess = amount - need;
  const std::uint64_t base = excess >= 1 && excess < kSmallChangePenalty ? excess + kSmallChangePenalty : excess;
  return saturating_add(base, (inputs - 1) * kExtraInputPenalty);
}

common::Result<int> crypto_rand_index(int n, common::RandomSource& random) {
  if (n <= 0) return common::fail("empty random index range");
  return static_cast<int>(common::random_below(random, static_cast<std::uint64_t>(n)));
}

// Returns a position in outputs, or nothing when no single output covers the need. The choice is
// random among the best-scored few, so equal calls may differ.
std::optional<std::size_t> pick_single_spendable_output(std::span<const OwnedOutput> outputs, std::uint64_t need,
                                                        common::RandomSource& random) {
  struct Candidate {
    std::uint64_t score;
    std::uint64_t gidx;
    std::size_t position;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].amount >= need) candidates.push_back({selection_score(outputs[i].amount, need, 1), outputs[i].gidx, i});
  }
  if (candidates.empty()) return std::nullopt;
  // Only the best few are drawn from, so a partial sort suffices.
  const std::size_t best = std::min(candidates.size(), kBestOutputsToDrawFrom);
  std::ranges::partial_sort(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(best),
                            [](const Candidate& a, const Candidate& b) {
                              // The gidx settles equal scores, so which outputs enter the draw
                              // does not depend on the order of the list.
                              return a.score != b.score ? a.score < b.score : a.gidx < b.gidx;
                            });
  const auto drawn = crypto_rand_index(static_cast<int>(best), random);
  // If the draw reports an error, the best-scored candidate is taken.
  return candidates[drawn ? static_cast<std::size_t>(*drawn) : 0].position;
}

std::vector<std::size_t> find_scored_best_combination(std::span<const OwnedOutput> descending, std::uint64_t need,
                                                      int min_count, int max_count, int pool_limit) {
  if (!valid_search(descending, min_count, max_count)) return {};
  // Only the largest outputs take part, which bounds the number of sets; a negative limit gives an
  // empty pool and so no result.
  const auto pool = descending.first(std::min<std::size_t>(std::max(pool_limit, 0), descending.size()));
  // One search serves all sizes, so a larger set can replace a smaller one when its score is lower
  // despite the extra inputs.
  CombinationSearch search(pool, need);
  for (int k = min_count; k <= max_count; ++k) {
    search.run(static_cast<std::size_t>(k), false, [&](const std::vector<std::size_t>& set, std::uint64_t sum) {
      const std::uint64_t score = selection_score(sum, need, set.size());
      const bool replaces = search.best.empty() || score < search.best_score ||
                            (score == search.best_score &&
                             (sum < search.best_sum || (sum == search.best_sum && search.earlier(set, search.best))));
      // Recorded here because visit() stores only the set and its sum; without it later sets would
      // be compared with an outdated score.
      if (replaces) search.best_score = score;
      return replaces;
    });
  }
  return search.best;
}

std::vector<std::size_t> find_bounded_best_combination(std::span<const OwnedOutput> descending, std::uint64_t need,
                                                       int min_count, int max_count, int pool_limit) {
  if (!valid_search(descending, min_count, max_count)) return {};
  const auto pool = descending.first(std::min<std::size_t>(std::max(pool_limit, 0), descending.size()));
  // Sizes are tried in rising order and the first that covers the need wins, even if a larger set
  // would leave less excess.
  for (int k = min_count; k <= max_count; ++k) {
    CombinationSearch search(pool, need);
    search.run(static_cast<std::size_t>(k), true, [&](const std::vector<std::size_t>& set, std::uint64_t sum) {
      return search.best.empty() || sum < search.best_sum || (sum == search.best_sum && search.earlier(set, search.best));
    });
    if (!search.best.empty()) return search.best;
  }
  return {};
}

// Unlike pick_single_spendable_output, this draws nothing at random: the smallest output that
// covers the need alone wins, with the lower gidx on a tie.
std::vector<std::size_t> pick_spendable_outputs(std::span<const OwnedOutput> outputs, std::uint64_t need) {
  if (outputs.empty()) return {};
  std::optional<std::size_t> single;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const OwnedOutput& o = outputs[i];
    if (o.amount < need) continue;
    if (!single || o.amount < outputs[*single].amount ||
        (o.amount == outputs[*single].amount && o.gidx < outputs[*single].gidx)) {
      single = i;
    }
  }
  if (single) return {*single};

  std::vector<std::size_t> order(outputs.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return outputs[a].amount != outputs[b].amount ? outputs[a].amount > outputs[b].amount
                                                  : outputs[a].gidx < outputs[b].gidx;
  });
  std::vector<OwnedOutput> descending;
  descending.reserve(order.size());
  for (std::size_t i : order) descending.push_back(outputs[i]);
  // The searches answer in sorted positions, and order maps them back: with order {2, 0, 1},
  // positions {0, 2} become {2, 1}.
  const auto to_original = [&](std::vector<std::size_t> positions) {
    for (std::size_t& p : positions) p = order[p];
    return positions;
  };
  if (auto scored = find_scored_best_combination(descending, need, 1, 5, 48); !scored.empty()) {
    return to_original(std::move(scored));
  }
  // Reached only when even the five largest outputs fall short, so only a set of six can still
  // succeed here.
  if (auto bounded = find_bounded_best_combination(descending, need, 3, 6, 24); !bounded.empty()) {
    return to_original(std::move(bounded));
  }
  // Takes the largest outputs until the need is met. If all of them together fall short, all are
  // returned, and select_coins reports the shortfall.
  std::vector<std::size_t> taken;
  std::uint64_t have = 0;
  for (std::size_t i : order) {
    if (have >= need) break;
    taken.push_back(i);
    have = saturating_add(have, outputs[i].amount);
  }
  return taken;
}

common::Status select_coins(WalletStore* store, TransferDraft& draft, const SendRequest& request,
                            common::RandomSource& random) {
  if (store == nullptr) return common::fail("nil wallet store");
  auto summed_need = need_of(request.recipients, request.fee);
  if (!summed_need) return common::fail(std::move(summed_need.error()));
  const std::uint64_t need = *summed_need;
  const bool single_v3 = request.use_murok_v3 && request.single_input;

  std::vector<OwnedOutput> chosen;
  if (!request.selected_inputs.empty()) {
    if (single_v3) {
      // An explicit choice is filtered too, so one selected output without full spend material
      // ends as selected=0.
      chosen = filter_murok_v3_spendable(request.selected_inputs);
      if (chosen.size() != 1) {
        return common::fail(common::Error::with_cause(
            fmt::format("{}: selected={}", kOneRealInputError.text(), chosen.size()), kOneRealInputError));
      }
    } else {
      chosen = request.selected_inputs;
    }
  } else {
    auto listed = store->list_spendable();
    if (!listed) return common::fail(listed.error());
    std::vector<OwnedOutput> spendable = single_v3 ? filter_murok_v3_spendable(*listed) : std::move(*listed);
    if (spendable.empty()) return common::fail(kNoSpendableOutputsError);
    if (single_v3) {
      if (auto pick = pick_single_spendable_output(spendable, need, random)) chosen.push_back(spendable[*pick]);
    } else {
      for (std::size_t i : pick_spendable_outputs(spendable, need)) chosen.push_back(spendable[i]);
    }
  }
  // Here have=0 means that nothing was chosen, not that the wallet is empty: in single-input mode
  // two outputs of 60 against a need of 100 end here.
  if (chosen.empty()) return common::fail(insufficient_funds(need, 0));
  // The exact sum is taken before any claim, so an overflow leaves no output frozen.
  AmountSum inputs;
  for (const OwnedOutput& output : chosen) inputs.add(output.amount);
  auto have = inputs.total("inputs");
  if (!have) return common::fail(std::move(have.error()));

  // draft.inputs holds exactly what is claimed, so the caller's release never touches an output
  // this build failed to claim.
  for (OwnedOutput& output : chosen) {
    if (auto frozen = store->mark_frozen(output.gidx); !frozen) return frozen;
    draft.inputs.emplace_back().output = std::move(output);
  }
  // The outputs are already claimed and in the draft at this point, so the caller has to release
  // them after this error as well.
  if (*have < need) return common::fail(insufficient_funds(need, *have));
  return {};
}

common::Status add_change_output(TransferDraft& draft, const SendRequest& request) {
  AmountSum inputs;
  for (const ResolvedInput& input : draft.inputs) inputs.add(input.output.amount);
  auto summed_have = inputs.total("inputs");
  if (!summed_have) return common::fail(std::move(summed_have.error()));
  auto summed_need = need_of(draft.outputs, request.fee);
  if (!summed_need) return common::fail(std::move(summed_need.error()));
  const std::uint64_t have = *summed_have;
  const std::uint64_t need = *summed_need;
  if (have < need) return common::fail(insufficient_funds(need, have));
  // A transfer needs at least two outputs. With one recipient and an exact match, a change output
  // of amount 0 is still added as padding.
  if (have == need && draft.outputs.size() >= 2) return {};
  if (request.change_address.empty() || !request.change_builder) {
    return common::fail("change/padding output required but builder/address missing");
  }
  // The last argument is the index the change will take. Inputs of 10,000,000 against one payment
  // of 6,000,000 and a fee of 100,000 ask for 3,900,000 at index 1.
  auto change = request.change_builder(request.change_address, have - need, static_cast<int>(draft.outputs.size()));
  if (!change) return common::fail(change.error());
  draft.outputs.push_back(std::move(*change));
  return {};
}

common::Status fetch_rings(decoy::Selector* selector, std::vector<ResolvedInput>& inputs,
                           common::RandomSource& random) {
  if (selector == nullptr) return common::fail("nil decoy selector");
  for (ResolvedInput& input : inputs) {
    const std::uint64_t own = input.output.gidx;
    // The input's own gidx is handed over with the request, because build_ring adds it to the
    // decoys itself.
    auto decoys = selector->select_decoys(static_cast<std::int64_t>(decoy::kDecoysPerRing), std::span(&own, 1));
    if (!decoys) return common::fail(decoys.error());
    std::vector<std::uint64_t> gidx;
    gidx.reserve(decoys->size());
    // The indices must be copied out before the decoys are moved into the input below.
    for (const decoy::DecoyRef& ref : *decoys) gidx.push_back(ref.gidx);
    input.decoys = std::move(*decoys);
    auto ring = decoy::build_ring(own, gidx, random);
    if (!ring) return common::fail(ring.error());
    input.ring = std::move(*ring);
  }
  return {};
}

}  // namespace tarvel::wallet
