/*
 * Reads a refusal's text in two independent ways, by phrases anywhere in it for the kind and by
 * how it begins for the standing, then nests the error in one mark for each. The two lookup
 * functions go back the other way, testing an error against every mark of a set until one matches.
 * Both directions go through the mark_of overloads, so a mark is attached and found by the same
 * mapping.
 */
#include "tarvel/node/rpcclient/tx_refusal.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/strings.h"
#include "tarvel/node/rpc/pool_methods.h"
#include "tarvel/state/mempool/mempool_v21.h"

namespace tarvel::rpcclient {
namespace {

// One mark per kind, in the enum's order.
constexpr common::Sentinel kSpentOnChain{"key image spent on chain"};
constexpr common::Sentinel kAlreadyHeld{"already held"};
constexpr common::Sentinel kInPool{"key image in pool"};
constexpr common::Sentinel kRingMemberMismatch{"ring member mismatch"};
constexpr common::Sentinel kTooLarge{"too large"};
constexpr common::Sentinel kRejected{"rejected"};
// One mark per passing standing; a final refusal carries kFinal.
constexpr common::Sentinel kFinal{"final refusal"};
constexpr common::Sentinel kAboutTx{"passing refusal"};
constexpr common::Sentinel kNodeCannotJudge{"node cannot judge"};

const common::Sentinel& mark_of(RefusalStanding standing) {
  switch (standing) {
    case RefusalStanding::final: return kFinal;
    case RefusalStanding::node_cannot_judge: return kNodeCannotJudge;
    case RefusalStanding::about_tx: break;
  }
  return kAboutTx;
}

// A new kind needs a case here and a place in the list of tx_refusal_of; without a case it takes
// the kRejected mark and is read back as rejected.
const common::Sentinel& mark_of(TxRefusal kind) {
  switch (kind) {
    case TxRefusal::key_image_spent_on_chain:
      return kSpentOnChain;
    case TxRefusal::already_held:
      return kAlreadyHeld;
    case TxRefusal::key_image_in_pool:
      return kInPool;
    case TxRefusal::ring_member_mismatch:
      return kRingMemberMismatch;
    case TxRefusal::too_large:
      return kTooLarge;
    case TxRefusal::rejected:
      break;
  }
  return kRejected;
}

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

}  // namespace

TxRefusal classify_tx_refusal(std::string_view message) {
  const std::string lowered = common::to_lower(message);
  // This rule must precede the pool rule: "key_image_chain_conflict: duplicate murok
  // nullifier/linking tag" also holds two of that rule's phrases and would otherwise be taken for
  // a pool conflict.
  if (holds_any(lowered, {"duplicate key image", "key_image_chain_conflict"})) return TxRefusal::key_image_spent_on_chain;
  if (holds_any(lowered, {"dup_mempool", "already in mempool"})) return TxRefusal::already_held;
  if (holds_any(lowered, {"key_image_mempool_conflict", "duplicate murok nullifier", "linking tag"})) {
    return TxRefusal::key_image_in_pool;
  }
  if (holds_any(lowered, {"ring member commitment missing from output set", "verify_murok_ring_members"})) {
    return TxRefusal::ring_member_mismatch;
  }
  if (holds_any(message, {"tx too large", "weight:"})) return TxRefusal::too_large;
  return TxRefusal::rejected;
}

RefusalStanding refusal_standing(std::string_view reason) {
  // Cutting at the first separator makes only the leading stage count: "verify_murok_artifact:
  // weight: 5" yields "verify_murok_artifact", and "weight:5" yields no stage at all. The text is
  // not lower-cased here, so letter case matters.
  const std::size_t colon = reason.find(": ");
  if (colon != std::string_view::npos && mempool::is_final_stage(reason.substr(0, colon))) {
    return RefusalStanding::final;
  }
  if (reason.starts_with(mempool::kNativeCatchingUpError.text()) || reason.starts_with("key_image_chain_lookup: ") ||
      reason.starts_with(rpc::kNoNativePoolMessage)) {
    return RefusalStanding::node_cannot_judge;
  }
  return RefusalStanding::about_tx;
}

common::Error with_tx_refusal(common::Error refusal) {
  // Kind and standing are both read before the move below, which gives the message away.
  const TxRefusal kind = classify_tx_refusal(refusal.message());
  const RefusalStanding standing = refusal_standing(refusal.message());
  // The kind's mark lies beneath the standing's, so finding it relies on Error::is looking through
  // outer marks.
  return common::Error::marked(mark_of(standing), common::Error::marked(mark_of(kind), std::move(refusal)));
}

std::optional<TxRefusal> tx_refusal_of(const common::Error& error) {
  // Should an error carry the marks of two kinds, the earlier one in this list is returned,
  // whichever was attached last.
  for (const TxRefusal kind : {TxRefusal::key_image_spent_on_chain, TxRefusal::already_held, TxRefusal::key_image_in_pool,
                               TxRefusal::ring_member_mismatch, TxRefusal::too_large, TxRefusal::rejected}) {
    if (error.is(mark_of(kind))) return kind;
  }
  return std::nullopt;
}

std::optional<RefusalStanding> refusal_standing_of(const common::Error& error) {
  for (const RefusalStanding standing :
       {RefusalStanding::final, RefusalStanding::about_tx, RefusalStanding::node_cannot_judge}) {
    if (error.is(mark_of(standing))) return standing;
  }
  return std::nullopt;
}

}  // namespace tarvel::rpcclient
