#pragma once
// Large transfers paid as several child transactions, each reserving its inputs (reservations.h).
//
// A transfer above kSplitChunk is cut into chunks of kSplitChunk, the remainder last; each chunk is
// built, reserved and broadcast in turn from the same wallet to the same recipient. Money a child
// has handed to the node may still arrive, so a child that fails never fails a parent whose
// earlier children were broadcast: the parent stays "pending" (its last error naming the failed
// child) while those are followed, and settles once every child has. It ends "confirmed" only when
// every chunk confirmed, else "failed" with a last error naming the children that were paid. A
// failed child's reservations are released at once, and a broadcast child the node still does not
// know kSplitChildDropAge after the parent's creation counts as dropped, its inputs freed.
//
// Threading: execute_split_payment runs inside the wallet's workflow lease, which its caller holds;
// refresh_split_transfer takes no lock (the store's unique index on
// active reservations decides between racing attempts).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/reservations.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/wallet_locks.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// The most a single transaction pays (3,000 TVL): a larger amount is split into chunks of it.
inline constexpr std::uint64_t kSplitChunk = 300'000'000'000;
// A broadcast transaction the node still cannot find this long after its transfer's creation is
// dropped, and what it spent is freed.
inline constexpr common::Duration kTransferDropAge = std::chrono::hours(2);
inline constexpr std::string_view kDroppedTxReason =
    "pending tx not found in mempool or chain after CR5S TTL; funds released by wallet refresh";

// The chunks of `amount`: none up to kSplitChunk, else kSplitChunk each, in order, the remainder
// last. REQUIRES: the caller bounds the amount (one chunk per 3,000 TVL), as the balance does.
std::vector<std::uint64_t> split_payment_chunks(std::uint64_t amount);

// What the children of one split are built with.
struct SplitRequest {
  std::string_view to_address{};
  std::string_view memo{};
  std::string_view idempotency_key{};  // the parent's; a child's journal key is "<key>:split:<n>"
  std::uint64_t manual_fee = 0;        // 0: automatic
  std::uint64_t max_auto_fee = 0;
  double fee_safety = 0;
  std::span<const std::uint64_t> chunks{};
  std::optional<FeeStats> recent_fees{};
};

// Pays the stored "queued" parent through the children of its group `group_id`: the parent
// becomes "preparing", then each child is built, its txid written to its row ("sending") before it
// can leave, reserved, recorded in the wallet's journal and broadcast in order; each write of a
// child is one transaction with its attempt and reservations, each of the parent one with its
// event. All broadcast: the parent "pending" ("split-payment-broadcasted") with the
// sums of the children's fees and weights, and "transfer.created". A child failing before or at
// its broadcast ends the loop: the child "failed", its build released, its reservations released;
// with no child broadcast before it the parent "failed" and "transfer.failed", else the parent
// "pending" with the failure as last error and no event. A broadcast whose outcome is unknown counts
// as broadcast ("sending"). The details hold "split_group_id" and "split_child_statuses".
// Errors: "invalid split payment request", the store's, the failing child's.
// REQUIRES: the caller holds the wallet's lease.
WorkflowResult execute_split_payment(const Service& service, const WalletRecord* wallet, const Transfer* parent,
                                     std::string_view group_id, const SplitRequest& request);

// Follows the children of a "pending" (or interrupted "preparing") split parent through the node and
// settles the parent once none is in flight (the parent, its group and its event in one
// transaction, announced by the refresh that moved it). A child never started or never broadcast is unsent; a
// stored "failed" or "confirmed" child is settled; any other is asked for and follows the rule of
// every sent transaction (follow_awaited_tx, its drop age kTransferDropAge after the parent's
// creation): a block confirms it (reservations "spent"), the pool keeps it pending, one the node
// lost or refused for a passing reason is sent again and stays pending, and one that ended fails
// (reservations released, journal entry closed "rejected", inputs unfrozen). A parent already final is left as
// it is. The details hold "split_group_id" and "split_children" (the rows after the refresh).
// Errors: "nil split parent", the group lookup's (also when there is none), the store's.
WorkflowResult refresh_split_transfer(const Service& service, const Transfer* parent);

// The last error of a split parent none of whose children is in flight, composed from its
// children's rows (in sequence order): "split payment incomplete: paid <amount> of <planned>
// (<children paid>); <notes>", each failed child noted with its reason and each one never sent as
// such, a child the runtime pass said something of (payout_verdicts.h) noted by that verdict's clause
// and counted paid only when the verdict says so; empty when there is nothing to note (every child
// confirmed).
std::string split_parent_error(const std::vector<SplitPaymentChild>& children);

}  // namespace tarvel::merchant
