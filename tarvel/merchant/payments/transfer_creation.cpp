#include "tarvel/merchant/payments/transfer_creation.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/idempotency.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/preparation_recovery.h"
#include "tarvel/merchant/payments/preparation_stage.h"
#include "tarvel/merchant/payments/reservations.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/service/public_json.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/wallet_send.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {
namespace {

// The answer to a repeated key: the earlier transfer, and its node status when it has a txid the
// node answers for; the refusal, with nothing recorded, when the request asks for another payment.
WorkflowResult reuse(const Service& service, Transfer earlier, const WalletRecord& wallet,
                     const TransferRequest& request) {
  if (!same_payment(earlier, wallet.id, request.to_address, request.amount)) {
    return {.error = common::Error(kIdempotencyKeyReusedError)};
  }
  WorkflowDetails details{{"idempotent_reuse", json_member(true)}, {"transfer", json_member(public_for_json(earlier))}};
  if (auto txid = rpcclient::parse_hex32(earlier.txid)) {
    if (auto status = service.rpc().get_tx_status(*txid)) details["tx_status"] = json_member(*status);
  }
  return {std::move(earlier), std::move(details), std::nullopt};
}

// What follows a creation's write of its transfer, in the same transaction: its attempt takes its
// state, txid and error; its reservations are released when it failed, broadcast while the node
// may hold or has taken it.
common::Status follow_creation_write(Db tx, const Transfer& transfer, std::string_view attempt_id) {
  if (auto attempt = update_transfer_attempt(tx, attempt_id, transfer.state, transfer.txid, transfer.last_error);
      !attempt) {
    return attempt;
  }
  const std::string state = canonical_transfer_state(transfer.state);
  if (state == kTransferFailed || state == kTransferCanceled) {
    return update_reservations_for_transfer(tx, transfer.id, "released");
  }
  if (state == kTransferPending || state == kTransferSending || state == kTransferConfirmed) {
    return update_reservations_for_transfer(tx, transfer.id, "broadcasted");
  }
  return {};
}

// Emits each of `events` about the transfer, in order.
common::Status announce(Db tx, const Transfer& transfer, const std::vector<std::string_view>& events) {
  for (std::string_view type : events) {
    if (auto emitted = emit_transfer_event(tx, type, transfer); !emitted) return emitted;
  }
  return {};
}

// One creation inside the wallet's lease.
class Creation {
 public:
  Creation(const Service& service, const WalletRecord& wallet, const TransferRequest& request)
      : service_(service),
        wallet_(wallet),
        ref_(service.wallet_ref(wallet)),
        request_(request),
        fees_(effective_fees(service.config(), request)) {}

  WorkflowResult run() {
    const std::string key(common::trim_space(request_.idempotency_key));
    if (auto earlier = find_transfer_by_idempotency(service_.store(), request_.merchant_id, key); earlier && *earlier) {
      return reuse(service_, std::move(**earlier), wallet_, request_);
    }
    const common::Time now = service_.now();
    transfer_ = Transfer{.id = new_id("tr"), .merchant_id = std::string(request_.merchant_id),
                         .wallet_id = wallet_.id, .to_address = std::string(request_.to_address),
                         .amount = request_.amount, .fee_mode = fees_.mode, .fee_safety = fees_.safety,
                         .max_auto_fee = fees_.max_auto_fee, .idempotency_key = key,
                         .memo = std::string(request_.memo), .state = std::string(kTransferQueued),
                         .created_at = now, .updated_at = now};
    // Recorded with its attempt before anything is built: whoever comes next with the key finds
    // this row.
    if (auto recorded = record(); !recorded) {
      if (auto holder = find_transfer_by_idempotency(service_.store(), request_.merchant_id, key); holder && *holder) {
        return reuse(service_, std::move(**holder), wallet_, request_);
      }
      return {std::nullopt, std::nullopt, recorded.error()};
    }
    service_.passing(Service::SendPoint::recorded);
    if (request_.amount > kSplitChunk) return split();
    return send();
  }

 private:
  common::Status record() {
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto created = merchant::create_transfer(tx, transfer_); !created) return created;
      auto attempt = create_transfer_attempt(tx, transfer_.id, wallet_.id, kTransferQueued);
      if (!attempt) return common::fail(attempt.error());
      attempt_id_ = std::move(*attempt);
      return {};
    });
  }

  WorkflowResult split() {
    // Cut only an amount the wallet holds: the plan has a row per 3,000 TVL.
    const WalletSyncOutcome synced = sync_wallet_record(service_, &wallet_, true);
    if (!synced.result) {
      if (synced.result.error().is(wallet::kDatabaseHeldError)) return withdraw(synced.result.error());
      return fail_before_broadcast(synced.result.error());
    }
    const std::uint64_t balance = status_amount(synced.status, "balance");
    if (request_.amount > balance) {
      return close_failed(common::Error(fmt::format("insufficient funds: need={} have={}", request_.amount, balance)),
                          "");
    }
    const std::vector<std::uint64_t> chunks = split_payment_chunks(request_.amount);
    // A split whose plan is not recorded builds nothing: its children would have no rows to follow.
    auto group_id =
        record_transfer_split_plan(service_.store(), transfer_.merchant_id, transfer_.id, request_.amount, chunks);
    if (!group_id) return close_failed(group_id.error(), "");
    WorkflowResult result = execute_split_payment(
        service_, &wallet_, &transfer_, *group_id,
        {.to_address = request_.to_address, .memo = request_.memo, .idempotency_key = transfer_.idempotency_key,
         .manual_fee = fees_.fixed_fee(request_.manual_fee), .max_auto_fee = fees_.max_auto_fee,
         .fee_safety = fees_.safety, .chunks = chunks,
         .recent_fees = build_recent_fee_stats(service_.store(), transfer_.merchant_id)});
    if (result.transfer) transfer_ = *result.transfer;
    // The children carry their own attempts; this one only says how the parent's run ended.
    if (auto closed = update_transfer_attempt(service_.store(), attempt_id_, canonical_transfer_state(transfer_.state),
                                              "", result.error ? result.error->message() : "");
        !closed) {
      log_unrecorded("attempt", closed.error());
    }
    return result;
  }

  WorkflowResult send() {
    // Inside the "send" lease the running preparation is not advanced, only found.
    auto running = recover_preparation_if_needed(service_, transfer_.merchant_id, wallet_.id, "");
    const bool preparing = running && *running;
    std::uint64_t fee = fees_.fixed_fee(request_.manual_fee);
    // A quote that fails (its sync, say) leaves the build to decide.
    if (auto quote = quote_wallet_transfer(service_, wallet_, request_)) {
      if (!quote->can_send) {
        // While the wallet is being prepared for another transfer the reason names that
        // preparation, and no second one starts.
        if (quote->auto_preparation_possible && !preparing) {
          if (auto started = prepare(fee, quote->blocking_policy_vweight)) return std::move(*started);
        }
        return close_failed(common::Error(quote->blocking_reason), "");
      }
      // The build pays the quoted (possibly sanitised) fee instead of measuring again.
      if (fees_.mode == "auto" && quote->estimated_fee > 0) fee = quote->estimated_fee;
    }
    auto built = build(fee);
    if (!built) {
      if (built.error().is(wallet::kDatabaseHeldError)) return withdraw(built.error());
      if (const auto refused = wallet::policy_vweight_of(built.error())) {
        if (auto started = prepare(fee, refused)) return std::move(*started);
      }
      return fail_before_broadcast(built.error());
    }
    service_.passing(Service::SendPoint::built);
    auto broadcast = reserve_and_send(*built, "local-build");
    if (broadcast) return settle(std::move(*broadcast));
    if (!unsent_status_.empty()) return close_failed(broadcast.error(), unsent_status_);
    if (rpcclient::tx_refusal_of(broadcast.error()) == rpcclient::TxRefusal::key_image_spent_on_chain) {
      return rebuild(fee, broadcast.error());
    }
    return close_failed(broadcast.error(), "broadcast-failed");
  }

  // Starts the wallet's preparation for this transfer (its row moves to "preparing"); none when
  // the first stage could not be sent.
  std::optional<WorkflowResult> prepare(std::uint64_t fee, const std::optional<wallet::PolicyVWeight>& refused) {
    auto started = start_auto_preparation(service_, wallet_, transfer_, fee, refused);
    if (!started) return std::nullopt;
    WorkflowDetails details{{"auto_preparation", json_member(true)},
                            {"preparation_plan", json_member(started->plan)},
                            {"transfer", json_member(public_for_json(started->transfer))},
                            {"tx_status", json_member(started->tx_status)}};
    return WorkflowResult{transfer_, std::move(details), std::nullopt};
  }

  // The one rebuild after an input was found spent (the refused build is already released).
  WorkflowResult rebuild(std::uint64_t fee, const common::Error& conflict) {
    if (auto released = update_reservations_for_transfer(service_.store(), transfer_.id, "released"); !released) {
      log_unrecorded("release of the refused build's reservations", released.error());
    }
    (void)sync_wallet_record(service_, &wallet_, true);
    auto built = build(fee);
    if (!built) return close_failed(conflict, "broadcast-failed");
    auto broadcast = reserve_and_send(*built, "local-build-retry-after-conflict");
    if (broadcast) return settle(std::move(*broadcast));
    // No second rebuild, whatever the node said.
    (void)sync_wallet_record(service_, &wallet_, true);
    return close_failed(broadcast.error(), unsent_status_.empty() ? "broadcast-failed" : unsent_status_);
  }

  common::Result<wallet::RingSend> build(std::uint64_t fee) {
    const auto recent = build_recent_fee_stats(service_.store(), transfer_.merchant_id);
    return build_transfer_send(service_, ref_, transfer_.id,
                               {.to_address = request_.to_address,
                                .amount = request_.amount,
                                .fee = fee,
                                .max_auto_fee = fees_.max_auto_fee,
                                .median_fee = recent ? recent->median_fee : 0,
                                .safety = fees_.safety,
                                .memo = request_.memo});
  }

  // Records the build as sent (row and journal) before it leaves, reserves its inputs and
  // broadcasts it. A build that could not be recorded or reserved is released, and unsent_status_
  // says why.
  common::Result<wallet::BroadcastStatus> reserve_and_send(const wallet::RingSend& built, std::string_view status) {
    unsent_status_ = {};
    sent_txid_ = built.txid;
    transfer_.txid = common::to_hex(built.txid);
    transfer_.raw_tx_hex = built.raw_hex;
    transfer_.fee = built.fee;
    transfer_.vweight = built.vweight;
    transfer_.state = kTransferSending;
    transfer_.last_status = status;
    transfer_.last_error.clear();
    if (auto stored = store({}); !stored) {
      unsent_status_ = "record-failed";
      release_unsent_build(ref_, built.txid, unsent_status_, stored.error().message());
      return std::unexpected(stored.error());
    }
    service_.passing(Service::SendPoint::sending_recorded);
    if (auto reserved = reserve_transfer_inputs(service_, &wallet_, transfer_.id, attempt_id_,
                                                kInputReservationLifetime, built.txid);
        !reserved) {
      unsent_status_ = "reservation-failed";
      release_unsent_build(ref_, built.txid, unsent_status_, reserved.error().message());
      return std::unexpected(reserved.error());
    }
    return send_journaled(service_, ref_,
                          {.txid = built.txid, .raw_hex = built.raw_hex, .recipient = request_.to_address,
                           .amount = request_.amount, .fee = built.fee, .memo = request_.memo,
                           .idempotency_key = transfer_.idempotency_key, .build_status = status});
  }

  WorkflowResult settle(wallet::BroadcastStatus status) {
    transfer_.state = state_after_broadcast(status);
    transfer_.last_status = status_after_broadcast(status);
    transfer_.last_error = broadcast_text(status, "reason");
    transfer_.updated_at = service_.now();
    if (transfer_.state == kTransferConfirmed) transfer_.confirmed_at = transfer_.updated_at;
    // The node refused it: nothing of it is in flight, so its inputs are free again now.
    if (transfer_.state == kTransferFailed) {
      release_unsent_build(ref_, sent_txid_, transfer_.last_status, transfer_.last_error);
    }
    // An unknown outcome stays "sending" with its inputs, for the refresh to settle; the caller
    // learns of it as an error, but nothing is failed.
    const bool unknown = transfer_.last_status == kUnknownOutcomeState;
    std::vector<std::string_view> events{"transfer.created"};
    if (transfer_.state == kTransferConfirmed) events.push_back("transfer.confirmed");
    if (transfer_.state == kTransferFailed) events.push_back("transfer.failed");
    if (auto stored = store(events); !stored) return {transfer_, std::move(status), stored.error()};
    if (unknown) {
      return {transfer_, std::move(status),
              common::Error::marked(wallet::kBroadcastOutcomeUnknown, common::Error(transfer_.last_error))};
    }
    return {transfer_, std::move(status), std::nullopt};
  }

  // Another process held the wallet's database, so the wallet was never opened and nothing of the
  // payout was built: its row and attempt go again in one change, so that the same request posted
  // later finds its key free, and the caller hears that the wallet is busy. A store that refuses
  // that leaves the payout to fail as one that could not be built.
  WorkflowResult withdraw(const common::Error& held) {
    auto withdrawn = Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto attempts = delete_transfer_attempts(tx, transfer_.id); !attempts) return attempts;
      return delete_queued_transfer(tx, transfer_.id);
    });
    if (!withdrawn) {
      log_unrecorded("withdrawal", withdrawn.error());
      return close_failed(held, "");
    }
    return {.error =
                held_wallet_answer(service_, wallet_.id,
                                   fmt::format("payout with key {}", common::quote(transfer_.idempotency_key)), held)};
  }

  // A payout that ends before anything of it was sent (its build, or a split's balance sync, failed:
  // a node down for a moment, say) fails as close_failed writes it, and then one line says why, which
  // its row alone (no last status) does not tell an operator. A build that lost its claim on an
  // input has its own line already (build_transfer_send).
  WorkflowResult fail_before_broadcast(common::Error error) {
    const bool said_elsewhere = error.is(wallet::kInputClaimLostError);
    const std::string why = fmt::format("{}", error);
    WorkflowResult failed = close_failed(std::move(error), "");
    if (!said_elsewhere) {
      service_.store().log().printf("[WARN] merchant transfer {} (wallet {}, key {}): failed before any broadcast: {}",
                                    transfer_.id, wallet_.id, common::quote(transfer_.idempotency_key), why);
    }
    return failed;
  }

  WorkflowResult close_failed(common::Error error, std::string_view last_status) {
    transfer_.state = kTransferFailed;
    transfer_.last_status = last_status;
    transfer_.last_error = error.message();
    transfer_.updated_at = service_.now();
    if (auto stored = store({"transfer.failed"}); !stored) return {transfer_, std::nullopt, stored.error()};
    return {transfer_, std::nullopt, std::move(error)};
  }

  // Writes the transfer as it stands with what follows it (follow_creation_write), in one
  // transaction, and emits `events` about it. After a broadcast the money may have left: a failure
  // there is the caller's to report, and the refresh settles the row.
  common::Status store(const std::vector<std::string_view>& events) {
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto written = update_transfer_execution(
              tx, transfer_.id,
              {.state = transfer_.state, .last_status = transfer_.last_status, .last_error = transfer_.last_error,
               .txid = transfer_.txid, .fee = transfer_.fee, .vweight = transfer_.vweight,
               .confirmed_at = transfer_.confirmed_at},
              transfer_.raw_tx_hex);
          !written) {
        return written;
      }
      if (auto followed = follow_creation_write(tx, transfer_, attempt_id_); !followed) return followed;
      if (events.empty()) return {};
      service_.passing(Service::SendPoint::outcome_stored);
      return announce(tx, transfer_, events);
    });
  }

  void log_unrecorded(std::string_view what, const common::Error& error) const {
    service_.store().log().printf("[WARN] merchant send: transfer {}: {} not recorded: {}", transfer_.id, what, error);
  }

  const Service& service_;
  const WalletRecord& wallet_;
  const wallet::WalletRef ref_;
  const TransferRequest& request_;
  const EffectiveFees fees_;
  Transfer transfer_{};
  std::string attempt_id_{};
  wallet::Hash32 sent_txid_{};  // the last build handed on
  std::string_view unsent_status_{};  // why the last build did not leave, or empty
};

// Whether `transfer` is the row of a creation that stopped after recording its txid and before its
// outcome: "sending", a txid, and no "transfer.created". Every other send that records a txid on a
// transfer announces it in the write that records it, or records it while "preparing".
common::Result<bool> is_stopped_creation(Db db, const Transfer& transfer) {
  if (canonical_transfer_state(transfer.state) != kTransferSending || common::trim_space(transfer.txid).empty()) {
    return false;
  }
  auto announced = has_event_since(db, transfer.merchant_id, transfer.id, "transfer.created", transfer.created_at);
  if (!announced) return common::fail(announced.error());
  return !*announced;
}

// Inside the wallet's lease, where no creation of the wallet is in flight: the stopped creation's
// inputs are reserved when nothing holds them (an earlier completion that stopped may have), then
// its attempt, reservations and "transfer.created" are written in one change, as its own end
// writes them for a broadcast whose outcome is unknown. A reservation that cannot be made is
// logged: the transaction may be out, and is followed and announced all the same.
common::Status complete_in_lease(const Service& service, const WalletRecord& wallet, std::string_view transfer_id) {
  auto current = get_transfer(service.store(), transfer_id);
  if (!current) return common::fail(current.error());
  if (!*current) return {};
  const Transfer& transfer = **current;
  auto stopped = is_stopped_creation(service.store(), transfer);
  if (!stopped) return common::fail(stopped.error());
  if (!*stopped) return {};
  auto txid = rpcclient::parse_hex32(transfer.txid);
  if (!txid) return common::fail(txid.error());
  auto attempt = open_transfer_attempt(service.store(), transfer.id);
  if (!attempt) return common::fail(attempt.error());
  const std::string attempt_id = attempt->value_or(std::string());

  common::Logger& log = service.store().log();
  auto held = has_active_reservation(service.store(), transfer.id);
  if (!held) return common::fail(held.error());
  if (!*held) {
    if (auto reserved =
            reserve_transfer_inputs(service, &wallet, transfer.id, attempt_id, kInputReservationLifetime, *txid);
        !reserved) {
      log.printf("[WARN] merchant transfer {}: txid {}: inputs not reserved: {}", transfer.id, transfer.txid,
                 reserved.error());
    }
  }
  bool announced = false;
  auto completed = Db(service.store()).atomically([&](Db tx) -> common::Status {
    auto still = is_stopped_creation(tx, transfer);
    if (!still) return common::fail(still.error());
    if (!*still) return {};
    if (auto followed = follow_creation_write(tx, transfer, attempt_id); !followed) return followed;
    if (auto emitted = announce(tx, transfer, {"transfer.created"}); !emitted) return emitted;
    announced = true;
    return {};
  });
  if (!completed || !announced) return completed;
  log.printf(
      "[WARN] merchant transfer {} (wallet {}, key {}): its creation stopped after recording txid {}: "
      "completed as sent, its outcome to be read from the node",
      transfer.id, transfer.wallet_id, common::quote(transfer.idempotency_key), transfer.txid);
  return {};
}

}  // namespace

common::Status complete_stopped_creation(const Service& service, const Transfer& transfer) {
  auto stopped = is_stopped_creation(service.store(), transfer);
  if (!stopped) return common::fail(stopped.error());
  // A creation running on this very thread may be the one still writing the row.
  if (!*stopped || service.wallet_locks().held_by_this_thread(transfer.wallet_id)) return {};
  auto wallet = get_wallet(service.store(), transfer.wallet_id);
  if (!wallet) return common::fail(wallet.error());
  if (!*wallet) return common::fail("wallet not found for transfer");
  const WorkflowResult leased = service.wallet_locks().with_wallet_workflow_lock(
      transfer.wallet_id, "creation-recovery", transfer.id, [&](std::string_view) {
        WorkflowResult outcome;
        if (auto completed = complete_in_lease(service, **wallet, transfer.id); !completed) {
          outcome.error = std::move(completed.error());
        }
        return outcome;
      });
  if (leased.error) return std::unexpected(*leased.error);
  return {};
}

WorkflowResult create_transfer(const Service& service, const TransferRequest& request) {
  auto wallet = must_merchant_wallet(service, request.merchant_id, request.wallet_id);
  if (!wallet) return {.error = wallet.error()};
  if (common::trim_space(request.to_address).empty()) return {.error = common::Error("to_address required")};
  if (request.amount == 0) return {.error = common::Error("amount required")};
  const WalletRecord record = std::move(*wallet);
  return service.wallet_locks().with_wallet_workflow_lock(
      record.id, "send", common::trim_space(request.idempotency_key),
      [&](std::string_view) { return Creation(service, record, request).run(); });
}

}  // namespace tarvel::merchant
