#include "tarvel/merchant/payments/split_payments.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/transfer_moves.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::merchant {
namespace {

// One broadcast child of the execution's answer.
struct ChildStatus {
  std::int64_t sequence_no = 0;
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string txid;
  std::string state;
  wallet::BroadcastStatus tx_status;
  std::string attempt_id;
};
void write_json(common::JsonWriter& w, const ChildStatus& c) {
  JsonObject object;
  object.set("sequence_no", c.sequence_no)
      .set("amount", c.amount)
      .set("fee", c.fee)
      .set("txid", c.txid)
      .set("state", c.state)
      .set("tx_status", c.tx_status)
      .set("attempt_id", c.attempt_id);
  write_json(w, object);
}

WorkflowDetails execution_details(std::string_view group_id, const std::vector<ChildStatus>& children) {
  return {{"split_group_id", json_member(group_id)}, {"split_child_statuses", json_member(children)}};
}

// How a child ended when it did not reach the node.
struct ChildFailure {
  std::string_view last_status;
  std::string text;
  common::Error error;
};

// The walk through the children of one split, inside the wallet's lease.
class SplitRun {
 public:
  SplitRun(const Service& service, const WalletRecord& wallet, Transfer parent, std::string_view group_id,
           const SplitRequest& request)
      : service_(service),
        wallet_(wallet),
        ref_(service.wallet_ref(wallet)),
        parent_(std::move(parent)),
        group_id_(group_id),
        request_(request) {}

  WorkflowResult run() {
    parent_.state = kTransferPreparing;
    parent_.last_status = "split-payment-preparing";
    parent_.last_error = "large payment is being split into policy-safe child transactions";
    parent_.updated_at = service_.now();
    if (auto stored = update_transfer_workflow(service_.store(), parent_.id, parent_.state, parent_.last_status,
                                               parent_.last_error, "");
        !stored) {
      return {parent_, std::nullopt, stored.error()};
    }
    const auto total = static_cast<std::int64_t>(request_.chunks.size());
    for (std::int64_t sequence = 1; sequence <= total; ++sequence) {
      auto failure = pay_child(sequence, total);
      if (!failure) return {parent_, details(), failure.error()};
      if (*failure) return fail(std::move(**failure));
    }
    parent_.state = kTransferPending;
    parent_.last_status = "split-payment-broadcasted";
    parent_.last_error.clear();
    if (auto stored = store_execution("transfer.created"); !stored) return {parent_, details(), stored.error()};
    return {parent_, details(), std::nullopt};
  }

 private:
  WorkflowDetails details() const { return execution_details(group_id_, children_); }

  // Pays one child; a failure that ends the split, or an error of the store that stops it where it
  // is (the parent left "preparing", for the refresh to settle through its children).
  common::Result<std::optional<ChildFailure>> pay_child(std::int64_t sequence, std::int64_t total) {
    const std::uint64_t amount = request_.chunks[static_cast<std::size_t>(sequence - 1)];
    const std::string child_ref = new_id("split");
    std::string attempt_id;
    if (auto started = Db(service_.store()).atomically([&](Db tx) -> common::Status {
          auto attempt = create_transfer_attempt(tx, parent_.id, wallet_.id, kTransferQueued);
          if (!attempt) return common::fail(attempt.error());
          attempt_id = std::move(*attempt);
          return update_split_child_by_sequence(tx, group_id_, sequence, child_ref, kTransferSending, 0, "");
        });
        !started) {
      return std::unexpected(started.error());
    }

    auto built = build_transfer_send(service_, ref_, parent_.id,
                                     {.to_address = request_.to_address,
                                      .amount = amount,
                                      .fee = request_.manual_fee,
                                      .max_auto_fee = request_.max_auto_fee,
                                      .median_fee = request_.recent_fees ? request_.recent_fees->median_fee : 0,
                                      .safety = request_.fee_safety,
                                      .memo = request_.memo});
    if (!built) {
      if (auto closed = close_child(attempt_id, sequence, child_ref, "", 0, built.error()); !closed) {
        return std::unexpected(closed.error());
      }
      return ChildFailure{"split-child-build-failed",
                          fmt::format("child {}/{} failed before broadcast: {}", sequence, total, built.error()),
                          built.error()};
    }
    service_.passing(Service::SendPoint::built);
    const std::string txid = common::to_hex(built->txid);
    // As a plain transfer's, the child's txid is on its row before the transaction can leave, so a
    // stop after the broadcast leaves a child the refresh asks the node about.
    if (auto recorded = Db(service_.store()).atomically([&](Db tx) -> common::Status {
          if (auto child = update_split_child_by_sequence(tx, group_id_, sequence, txid, kTransferSending, built->fee,
                                                          "");
              !child) {
            return child;
          }
          return update_transfer_attempt(tx, attempt_id, kTransferSending, txid, "");
        });
        !recorded) {
      release_unsent_build(ref_, built->txid, "record-failed", recorded.error().message());
      return std::unexpected(recorded.error());
    }
    service_.passing(Service::SendPoint::sending_recorded);
    if (auto reserved = reserve_transfer_inputs(service_, &wallet_, parent_.id, attempt_id, kInputReservationLifetime,
                                                built->txid);
        !reserved) {
      if (auto closed = abandon(*built, attempt_id, sequence, "reservation-failed", reserved.error()); !closed) {
        return std::unexpected(closed.error());
      }
      return ChildFailure{"split-child-reservation-failed",
                          fmt::format("child {}/{} reservation failed before broadcast: {}", sequence, total,
                                      reserved.error()),
                          reserved.error()};
    }

    // A broadcast whose outcome is unknown comes back as "sending": the child is followed as sent.
    const std::string key = fmt::format("{}:split:{}", request_.idempotency_key, sequence);
    auto sent = send_journaled(service_, ref_,
                               {.txid = built->txid, .raw_hex = built->raw_hex, .recipient = request_.to_address,
                                .amount = amount, .fee = built->fee, .memo = request_.memo, .idempotency_key = key,
                                .build_status = "split-child-local-build"});
    if (!sent) {
      if (auto closed = abandon(*built, attempt_id, sequence, "broadcast-failed", sent.error()); !closed) {
        return std::unexpected(closed.error());
      }
      return ChildFailure{"split-child-broadcast-failed",
                          fmt::format("child {}/{} broadcast failed: {}", sequence, total, sent.error()),
                          sent.error()};
    }
    const std::string state(state_after_broadcast(*sent));
    const std::string last_error = broadcast_text(*sent, "reason");

    // A child the node rejected spends nothing: its outputs go back at once.
    if (auto stored = Db(service_.store()).atomically([&](Db tx) -> common::Status {
          if (auto child = update_split_child_by_sequence(tx, group_id_, sequence, txid, state, built->fee,
                                                          last_error);
              !child) {
            return child;
          }
          if (auto moved = update_reservations_for_attempt_tx(tx, attempt_id, txid,
                                                               state == kTransferFailed ? "released" : "broadcasted");
              !moved) {
            return moved;
          }
          return update_transfer_attempt(tx, attempt_id, state, txid, last_error);
        });
        !stored) {
      // The broadcast cannot be taken back: the child keeps its txid and "sending", and the refresh
      // follows it from there.
      service_.store().log().printf("[WARN] merchant split: transfer {}: child {}/{} (txid {}) broadcast but its "
                                    "outcome not recorded: {}",
                                    parent_.id, sequence, total, txid, stored.error());
      return std::unexpected(stored.error());
    }
    children_.push_back({sequence, amount, built->fee, txid, state, std::move(*sent), attempt_id});
    if (state != kTransferFailed) ++broadcast_;
    parent_.fee = wallet::saturating_add(parent_.fee, built->fee);
    parent_.vweight = wallet::saturating_add(parent_.vweight, built->vweight);
    return std::nullopt;
  }

  // A child that ends before its transaction left: the child "failed" with `ref` (its own id, or its
  // txid once built) and `fee`, its reservations released and its attempt failed with `txid` (empty
  // before a build), in one transaction.
  common::Status close_child(std::string_view attempt_id, std::int64_t sequence, std::string_view ref,
                             std::string_view txid, std::uint64_t fee, const common::Error& error) {
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto child = update_split_child_by_sequence(tx, group_id_, sequence, ref, kTransferFailed, fee,
                                                      error.message());
          !child) {
        return child;
      }
      if (auto moved = update_reservations_for_attempt(tx, attempt_id, "released"); !moved) return moved;
      return update_transfer_attempt(tx, attempt_id, kTransferFailed, txid, error.message());
    });
  }

  // A built child that will not be sent: closed as failed, its journal entry closed and its inputs
  // unfrozen.
  common::Status abandon(const wallet::RingSend& built, std::string_view attempt_id, std::int64_t sequence,
                         std::string_view last_status, const common::Error& error) {
    release_unsent_build(ref_, built.txid, last_status, error.message());
    const std::string txid = common::to_hex(built.txid);
    return close_child(attempt_id, sequence, txid, txid, built.fee, error);
  }

  // Ends the split at a failed child: without a child broadcast before it the parent has failed;
  // otherwise it waits, "pending", for those children to settle.
  WorkflowResult fail(ChildFailure failure) {
    parent_.last_status = failure.last_status;
    parent_.last_error = std::move(failure.text);
    parent_.updated_at = service_.now();
    if (broadcast_ == 0) {
      parent_.state = kTransferFailed;
      if (auto stored = Db(service_.store()).atomically([&](Db tx) -> common::Status {
            if (auto moved = update_transfer_workflow(tx, parent_.id, parent_.state, parent_.last_status,
                                                      parent_.last_error, "");
                !moved) {
              return moved;
            }
            return emit_transfer_event(tx, "transfer.failed", parent_);
          });
          !stored) {
        return {parent_, details(), stored.error()};
      }
      return {parent_, details(), std::move(failure.error)};
    }
    parent_.state = kTransferPending;
    if (auto stored = store_execution(""); !stored) return {parent_, details(), stored.error()};
    return {parent_, details(), std::move(failure.error)};
  }

  // Writes the parent's state, texts and totals, and emits `event` about it when one is named, in
  // one transaction.
  common::Status store_execution(std::string_view event) {
    parent_.updated_at = service_.now();
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto moved = update_transfer_execution(tx, parent_.id,
                                                 {.state = parent_.state, .last_status = parent_.last_status,
                                                  .last_error = parent_.last_error, .fee = parent_.fee,
                                                  .vweight = parent_.vweight},
                                                 "");
          !moved) {
        return moved;
      }
      if (event.empty()) return {};
      return emit_transfer_event(tx, event, parent_);
    });
  }

  const Service& service_;
  const WalletRecord& wallet_;
  const wallet::WalletRef ref_;
  Transfer parent_;
  std::string_view group_id_;
  const SplitRequest& request_;
  std::vector<ChildStatus> children_;
  int broadcast_ = 0;  // children handed to the node and not rejected
};

// Where one child stands in a refresh.
enum class ChildStanding { confirmed, pending, failed, unsent };

// Where a child stands by its row alone: a final child is settled and an unsent one never reached
// the node; nullopt for one that did and is not settled, which only the node can tell.
std::optional<ChildStanding> standing_by_row(const SplitPaymentChild& child) {
  const std::string child_state = canonical_transfer_state(child.state);
  const std::string& reference = child.child_txid.empty() ? child.child_transfer_id : child.child_txid;
  if (child_state == kTransferConfirmed) return ChildStanding::confirmed;
  if (child_state == kTransferFailed || child_state == kTransferCanceled) return ChildStanding::failed;
  if (reference.empty() || child_state == kTransferQueued) return ChildStanding::unsent;
  // Started but never given a transaction: nothing of it reached the node.
  if (!rpcclient::parse_hex32(reference)) return ChildStanding::unsent;
  return std::nullopt;
}

// One child of `parent` that reached the node and is not settled: it is asked for, and the child
// and the reservations of its transaction are moved together as the node's answer says
// (refresh_split_transfer). An unanswered question keeps it as it is. The store's error when the
// move cannot be written.
common::Status refresh_split_child(const Service& service, const Transfer& parent, const SplitPaymentChild& child,
                                   bool drop_age_reached) {
  if (standing_by_row(child)) return {};
  const std::string& reference = child.child_txid.empty() ? child.child_transfer_id : child.child_txid;
  const auto txid = rpcclient::parse_hex32(reference);
  auto status = service.rpc().get_tx_status(*txid);
  if (!status) return {};
  auto record = must_merchant_wallet(service, parent.merchant_id, parent.wallet_id);
  if (!record) return {};
  // The rule every sent transaction follows: a child the node lost is sent again from its journal
  // entry, and only a final refusal or the drop fails it.
  const AwaitedOutcome followed = follow_awaited_tx(service, {.wallet = *record, .txid = *txid, .owner_id = parent.id},
                                                    std::move(*status), drop_age_reached);
  std::string next(kTransferPending);
  std::string reservations = "broadcasted";
  std::string reason;
  if (followed.standing == AwaitedStanding::ended) {
    next = kTransferFailed;
    reservations = "released";
    reason = followed.status.reason;
    (void)release_ended_tx(service, *record, parent.id, *txid, followed.status);
  } else if (followed.standing == AwaitedStanding::held &&
             (followed.status.location == "chain" || followed.status.location == "chain_muroknative")) {
    next = kTransferConfirmed;
    reservations = "spent";
  }
  // The child and the reservations of its transaction move together.
  if (auto stored = Db(service.store()).atomically([&](Db tx) -> common::Status {
        if (auto moved = update_split_child(tx, child.id, "", next, reason, 0); !moved) return moved;
        return update_reservations_for_tx(tx, reference, reservations);
      });
      !stored) {
    return common::fail(stored.error());
  }
  return {};
}

// What the children of a split add up to, read from their rows. A child the runtime pass said
// something of (payout_verdicts.h) is named by that clause, and counted paid only when it says so.
struct SplitTally {
  std::vector<std::string> notes;  // "child <n>/<total> failed: <reason>", "... was never sent", a verdict's clause
  std::vector<std::string> paid;   // "child <n>/<total>" of each child paid
  std::uint64_t paid_amount = 0;
  std::uint64_t planned_amount = 0;
  std::size_t children = 0;
  bool any_pending = false;

  explicit SplitTally(const std::vector<SplitPaymentChild>& rows) : children(rows.size()) {
    for (const SplitPaymentChild& child : rows) add(child, rows.size());
  }

  // Whether every child is counted paid.
  bool all_paid() const { return paid.size() == children; }

  // "split payment incomplete: paid <amount> of <planned> (<children paid>); <notes>", or nothing when
  // there is nothing to note.
  std::string last_error() const {
    if (notes.empty()) return {};
    return fmt::format("split payment incomplete: paid {} of {} ({}); {}", tvl_value_string(paid_amount),
                       tvl_value_string(planned_amount),
                       paid.empty() ? "no child paid" : fmt::format("{}", fmt::join(paid, ", ")),
                       fmt::join(notes, "; "));
  }

 private:
  void add(const SplitPaymentChild& child, std::size_t total) {
    planned_amount = wallet::saturating_add(planned_amount, child.amount);
    const std::string name = fmt::format("child {}/{}", child.sequence_no, total);
    const auto count_paid = [&] {
      paid.push_back(name);
      paid_amount = wallet::saturating_add(paid_amount, child.amount);
    };
    if (const std::optional<PayoutVerdict> said = verdict_in(child.last_error, child.child_txid)) {
      notes.push_back(verdict_clause(*said, child.sequence_no, total, child.child_txid));
      if (verdict_pays(*said)) count_paid();
      return;
    }
    switch (standing_by_row(child).value_or(ChildStanding::pending)) {
      case ChildStanding::confirmed: count_paid(); break;
      case ChildStanding::pending: any_pending = true; break;
      case ChildStanding::failed: notes.push_back(fmt::format("{} failed: {}", name, child.last_error)); break;
      case ChildStanding::unsent: notes.push_back(fmt::format("{} was never sent", name)); break;
    }
  }
};

// A parent with children still in flight stays "pending" ("split-payment-pending"); a failure
// already met stays named in its last error while the broadcast children are followed.
common::Status hold_split_parent_pending(const Service& service, Transfer& parent, const SplitTally& tally) {
  parent.state = kTransferPending;
  parent.last_status = "split-payment-pending";
  if (tally.notes.empty()) {
    parent.last_error.clear();
  } else if (parent.last_error.empty()) {
    parent.last_error = fmt::format("{}", fmt::join(tally.notes, "; "));
  }
  return update_transfer_status(service.store(), parent.id,
                                {.state = parent.state, .last_status = parent.last_status,
                                 .last_error = parent.last_error});
}

// A parent none of whose children is in flight settles with its group: "confirmed" when every
// child is paid, else "failed" naming what was paid and what failed. The refresh that moved it
// announces it, once.
common::Status settle_split_parent(const Service& service, const Transfer& parent, const std::string& group_id,
                                   const SplitTally& tally, common::Time now) {
  const bool confirmed = tally.all_paid();
  const std::string last_error = confirmed ? std::string() : tally.last_error();
  const std::string_view state = confirmed ? kTransferConfirmed : kTransferFailed;
  auto moved = move_and_announce(
      service.store(), parent.id, state, confirmed ? "transfer.confirmed" : "transfer.failed",
      [&](Db tx) -> common::Status {
        auto written =
            confirmed ? update_transfer_status(tx, parent.id,
                                               {.state = state, .last_status = "split-payment-confirmed",
                                                .last_error = "", .fee = parent.fee, .vweight = parent.vweight,
                                                .confirmed_at = now})
                      : update_transfer_workflow(tx, parent.id, state, "split-child-failed", last_error, "");
        if (!written) return written;
        return update_transfer_group_state(tx, group_id, state);
      });
  if (!moved) return common::fail(moved.error());
  return {};
}

}  // namespace

std::vector<std::uint64_t> split_payment_chunks(std::uint64_t amount) {
  std::vector<std::uint64_t> chunks;
  if (amount <= kSplitChunk) return chunks;
  chunks.reserve(static_cast<std::size_t>(amount / kSplitChunk + 1));
  for (std::uint64_t rest = amount; rest > 0;) {
    const std::uint64_t chunk = std::min(rest, kSplitChunk);
    chunks.push_back(chunk);
    rest -= chunk;
  }
  return chunks;
}

WorkflowResult execute_split_payment(const Service& service, const WalletRecord* wallet, const Transfer* parent,
                                     std::string_view group_id, const SplitRequest& request) {
  if (wallet == nullptr || parent == nullptr || request.chunks.empty()) {
    return {parent ? std::optional<Transfer>(*parent) : std::nullopt, std::nullopt,
            common::Error("invalid split payment request")};
  }
  return SplitRun(service, *wallet, *parent, group_id, request).run();
}

std::string split_parent_error(const std::vector<SplitPaymentChild>& children) {
  return SplitTally(children).last_error();
}

WorkflowResult refresh_split_transfer(const Service& service, const Transfer* parent) {
  if (parent == nullptr) return {std::nullopt, std::nullopt, common::Error("nil split parent")};
  auto group = split_group_by_parent(service.store(), parent->id);
  if (!group) return {*parent, std::nullopt, group.error()};
  if (group->empty()) return {*parent, std::nullopt, common::Error("split group not found")};
  const std::string& group_id = *group;
  const auto answer = [&](const std::vector<SplitPaymentChild>& children) {
    return WorkflowDetails{{"split_group_id", json_member(group_id)}, {"split_children", json_member(children)}};
  };
  auto children = list_split_children(service.store(), group_id);
  if (!children) return {*parent, std::nullopt, children.error()};
  Transfer current = *parent;
  if (auto stored = get_transfer(service.store(), parent->id); stored && *stored) current = std::move(**stored);
  if (children->empty()) return {current, answer(*children), std::nullopt};
  const std::string state = canonical_transfer_state(current.state);
  if (state == kTransferConfirmed || state == kTransferFailed || state == kTransferCanceled) {
    return {current, answer(*children), std::nullopt};
  }

  const common::Time now = service.now();
  const bool drop_age_reached = !current.created_at.is_zero() && now - current.created_at >= kTransferDropAge;
  for (const SplitPaymentChild& child : *children) {
    if (auto refreshed = refresh_split_child(service, current, child, drop_age_reached); !refreshed) {
      return {current, std::nullopt, refreshed.error()};
    }
  }
  auto refreshed = list_split_children(service.store(), group_id);
  if (!refreshed) return {current, std::nullopt, refreshed.error()};
  children = std::move(refreshed);
  const SplitTally tally(*children);

  current.updated_at = now;
  if (auto moved = tally.any_pending ? hold_split_parent_pending(service, current, tally)
                                     : settle_split_parent(service, current, group_id, tally, now);
      !moved) {
    return {current, std::nullopt, moved.error()};
  }

  if (auto stored = get_transfer(service.store(), current.id); stored && *stored) current = std::move(**stored);
  return {current, answer(*children), std::nullopt};
}

}  // namespace tarvel::merchant
