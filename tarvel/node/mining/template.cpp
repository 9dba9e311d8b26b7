/*
 * Lets the pool choose under a filter that consults the chain's key images, then adds up the
 * chosen transactions in one pass.
 */
#include "tarvel/node/mining/template.h"

#include <algorithm>

#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::mining {

common::Result<TemplateV21> build_template_v21(const chain::Chain::SharedRead&, const chainstate::KeyImageSet& spent,
                                               const mempool::MempoolV21* pool, std::uint32_t max_weight,
                                               std::uint64_t max_cost) {
  if (pool == nullptr) return common::fail("nil mempool");
  const auto spends_on_chain = [&](const muroknative::MurokNativeTxV1& tx) {
    // One match drops the whole transaction, and a failed look-up counts as a match.
    return std::ranges::any_of(
        tx.vin, [&](const muroknative::TxInMurokNative& in) { return spent.has(in.key_image).value_or(true); });
  };
  TemplateV21 result;
  // Filtering during selection, not afterwards, keeps a rejected transaction from using up weight
  // or cost that a later one could fill.
  result.txs = pool->select_for_block_v21(max_weight, max_cost, spends_on_chain);
  for (const muroknative::MurokNativeTxV1& tx : result.txs) {
    result.total_fee += tx.fee;
    result.total_weight += muroknative::weight(&tx);
    result.total_cost += pool->cost_total(muroknative::tx_id(tx)).value_or(0);
  }
  return result;
}

}  // namespace tarvel::mining
