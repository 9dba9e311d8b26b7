#include "tarvel/wallet/send/chain_lookup.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "tarvel/state/chain/chain.h"

namespace tarvel::wallet {
namespace {

// The head's height for the age mixture; 0 for an empty chain or one whose head does not read.
std::uint64_t tip_height(const chain::Chain& chain) {
  auto tip = chain.read()->tip();
  if (!tip || !*tip || (*tip)->height <= 0) return 0;
  return std::uint64_t((*tip)->height);
}

}  // namespace

common::Result<std::optional<muroknative::TxOutMurokNative>> ChainResolver::get_output_by_gidx(std::uint64_t gidx) {
  if (chain_ == nullptr) return common::fail(kChainStateUnavailableError);
  return chain_->ring_state().get_output_by_gidx(gidx);
}

common::Result<std::vector<decoy::DecoyRef>> OutsetSelector::select_decoys(std::int64_t count,
                                                                           std::span<const std::uint64_t> exclude) {
  if (chain_ == nullptr) return common::fail(kChainStateUnavailableError);
  if (count <= 0) return std::vector<decoy::DecoyRef>{};
  const chainstate::OutSet& outputs = chain_->ring_state().outputs();
  auto total = outputs.out_count();
  if (!total) return common::fail(total.error());
  if (*total == 0) return common::fail(decoy::kInsufficientDecoysError);

  std::unordered_set<std::uint64_t> skip(exclude.begin(), exclude.end());
  const std::uint64_t tip = tip_height(*chain_);
  const std::uint64_t wanted = std::uint64_t(count);
  // The budget bounds the reads whatever the set's shape (an output set of a few outputs, most of
  // them excluded, would otherwise be drawn from forever).
  const std::uint64_t attempts = std::max<std::uint64_t>(4096, 768 * wanted);
  std::vector<decoy::DecoyRef> chosen;
  chosen.reserve(std::min<std::uint64_t>(wanted, *total));
  for (std::uint64_t attempt = 0; attempt < attempts && chosen.size() < wanted; ++attempt) {
    const std::uint64_t g = common::random_below(random_, *total);
    // Excluded and already chosen indexes share one set, so either costs a lookup and no read.
    if (skip.contains(g)) continue;
    auto stored = outputs.get_output(g);
    if (!stored || !*stored) continue;
    const chainstate::OutMeta& meta = (*stored)->meta;
    if (!decoy::accepts_height_by_age_mixture(meta.height, tip, random_)) continue;
    skip.insert(g);
    chosen.push_back({.gidx = g, .txid = meta.txid, .height = meta.height});
  }
  if (chosen.size() == wanted) return chosen;
  return common::fail(common::Error::with_cause(
      fmt::format("{}: need={} have={} total_outputs={} model={} marker={}", decoy::kInsufficientDecoysError.text(),
                  count, chosen.size(), *total, kChainDecoyModel, kChainDecoyMarker),
      decoy::kInsufficientDecoysError));
}

}  // namespace tarvel::wallet
