#include "tarvel/merchant/payments/runtime_pass.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/duration.h"
#include "common/mutex.h"
#include "common/strconv.h"
#include "tarvel/merchant/payments/journal_repair.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/preparation_recovery.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/payments/wallet_maintenance.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/store/api_key_rotations.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/rate_limits.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

// What the runtime pass remembers from one pass to the next so that it logs each change once:
// whether the node answered (a start counts as reachable), and the transfers it reported overdue
// while they stay so. Kept for the service's life, behind a mutex of its own as every feature's
// state is.
class PassNotices {
 public:
  // Records whether the node answered and tells whether that differs from before.
  bool node_reachability_changed(bool reachable) {
    common::MutexLock lock(mu_);
    if (node_reachable_ == reachable) return false;
    node_reachable_ = reachable;
    return true;
  }

  // Records whether the transfer is "sending" and overdue, and tells whether it was not before; a
  // transfer no longer overdue is forgotten.
  bool first_seen_overdue(std::string_view transfer_id, bool overdue) {
    common::MutexLock lock(mu_);
    if (!overdue) {
      if (const auto found = overdue_sends_.find(transfer_id); found != overdue_sends_.end())
        overdue_sends_.erase(found);
      return false;
    }
    return overdue_sends_.emplace(transfer_id).second;
  }

 private:
  common::Mutex mu_;
  bool node_reachable_ GUARDED_BY(mu_) = true;
  std::set<std::string, std::less<>> overdue_sends_ GUARDED_BY(mu_);
};

// The counts of one pass and its first error.
class Tally {
 public:
  void keep(const common::Error& error) {
    if (!first_error_) first_error_ = error.message();
  }
  RuntimeState state(common::Time pass_time) const {
    return {.last_pass_at = pass_time, .last_error = first_error_.value_or(std::string()),
            .wallets_synced = wallets_synced, .intents_refreshed = intents_refreshed,
            .transfers_refreshed = transfers_refreshed, .events_emitted = 0};
  }

  std::int64_t wallets_synced = 0;
  std::int64_t intents_refreshed = 0;
  std::int64_t transfers_refreshed = 0;

 private:
  std::optional<std::string> first_error_;
};

// Lapsed holds and counters; what they did is not looked at, but an expiry of reservations that
// fails is the pass's error (the reservations keep their outputs meanwhile).
void expire_and_prune(const Service& service, Tally& tally) {
  if (auto expired = release_expired_reservations(service.store()); !expired) tally.keep(expired.error());
  (void)expire_api_key_rotations(service.store());
  const common::Time now = service.now();
  (void)prune_rate_limit_buckets(service.store(), now);
  (void)prune_api_key_usage(service.store(), now - kAPIKeyUsageRetention);
}

// The status of each wallet the pass synced, by wallet id, for the intent refreshes that follow.
using SyncedWallets = std::map<std::string, WalletStatus, std::less<>>;
// The node's last words on each wallet's open journal entries before the pass's sync refreshed
// them, by wallet id, for the repair's at-once rule (journal_repair.h).
using WordsBeforeSync = std::map<std::string, LastWords, std::less<>>;

// Returns false when the pass was asked to stop.
bool sync_wallets(const Service& service, const Merchant& merchant, Tally& tally, SyncedWallets& synced_wallets,
                  WordsBeforeSync& words, const std::stop_token& stop) {
  auto wallets = list_wallets(service.store(), merchant.id);
  if (!wallets) return true;
  for (const WalletRecord& record : *wallets) {
    if (stop.stop_requested()) return false;
    // Without them (files that cannot be read) the repair judges entries by their own last words.
    if (auto read = read_last_words(service, record)) words.insert_or_assign(record.id, std::move(*read));
    WalletSyncOutcome synced = sync_wallet_record(service, &record, /*refresh_sent=*/true);
    if (!synced.result) {
      tally.keep(synced.result.error());
      continue;
    }
    ++tally.wallets_synced;
    if (record.kind == "payment_intent") {
      (void)maybe_start_wallet_maintenance(service, merchant.id, &record, &synced.status, /*hint=*/0,
                                           kRuntimeMaintenanceTrigger);
    }
    synced_wallets.insert_or_assign(record.id, std::move(synced.status));
  }
  return true;
}

// Only the open intents are read; each reads the sync of its wallet the pass made (one whose sync
// failed is synced by its refresh, which reports why).
bool refresh_intents(const Service& service, const Merchant& merchant, const SyncedWallets& synced_wallets,
                     Tally& tally, const std::stop_token& stop) {
  auto intents = list_open_payment_intents(service.store(), merchant.id);
  if (!intents) return true;
  for (const PaymentIntent& intent : *intents) {
    if (stop.stop_requested()) return false;
    const auto synced = synced_wallets.find(intent.wallet_id);
    const WalletStatus* status = synced == synced_wallets.end() ? nullptr : &synced->second;
    if (auto refreshed = refresh_payment_intent(service, merchant.id, intent.id, status)) {
      ++tally.intents_refreshed;
    } else {
      tally.keep(refreshed.error());
    }
  }
  return true;
}

// One step of a preparing transfer inside its wallet's lease.
common::Status step_preparing(const Service& service, const Transfer& listed) {
  const WorkflowResult leased =
      service.wallet_locks().with_wallet_workflow_lock(
          listed.wallet_id, "runtime-prepare-advance", listed.id,
          [&](std::string_view) -> WorkflowResult {
            if (auto stepped = step_preparing_transfer(service, listed.id);
                !stepped)
              return {.error = std::move(stepped.error())};
            return {};
          });
  if (leased.error) return std::unexpected(*leased.error);
  return {};
}

// Tells the operator, once, of a transfer "sending" for more than kOverdueSendAge: its transaction
// has not shown up at the node, and the refresh fails it only at kTransferDropAge.
void report_overdue_send(const Service& service, const Transfer& transfer) {
  const common::Duration age = service.now() - transfer.created_at;
  const bool overdue = canonical_transfer_state(transfer.state) == kTransferSending && !transfer.created_at.is_zero() &&
                       age > kOverdueSendAge;
  if (!service.feature_state<PassNotices>().first_seen_overdue(transfer.id, overdue)) return;
  service.store().log().printf("[WARN] merchant transfer {}: sending for {} (txid {}, last status {}): the node has "
                               "not reported it in its pool or a block",
                               transfer.id, common::format_duration(age), transfer.txid,
                               common::quote(transfer.last_status));
}

// Refreshes a transfer past preparation; one that this refresh confirms has its wallet synced again.
common::Status refresh_open(const Service& service, const Merchant& merchant, const Transfer& listed, Tally& tally) {
  TransferRefresh refreshed = refresh_transfer(service, merchant.id, listed.id);
  report_overdue_send(service, refreshed.transfer.value_or(listed));
  if (refreshed.error) return std::unexpected(std::move(*refreshed.error));
  if (refreshed.transfer && refreshed.transfer->state == kTransferConfirmed) {
    if (auto wallet = get_wallet(service.store(), refreshed.transfer->wallet_id); wallet && *wallet) {
      if (const WalletSyncOutcome synced = sync_wallet_record(service, &**wallet, /*refresh_sent=*/true);
          !synced.result) {
        tally.keep(synced.result.error());
      }
    }
  }
  return {};
}

bool move_transfers(const Service& service, const Merchant& merchant, Tally& tally, const std::stop_token& stop) {
  auto transfers = list_open_transfers(service.store(), merchant.id);
  if (!transfers) return true;
  for (const Transfer& transfer : *transfers) {
    if (stop.stop_requested()) return false;
    const common::Status moved = is_preparation_state(transfer.state) ? step_preparing(service, transfer)
                                                                      : refresh_open(service, merchant, transfer, tally);
    if (moved) {
      ++tally.transfers_refreshed;
    } else {
      tally.keep(moved.error());
    }
  }
  return true;
}

// Lets go of what the journals of the merchant's wallets hold for sends nothing awaits
// (journal_repair.h), after the transfers moved, so that what a refresh just ended is let go by it.
bool repair_journals(const Service& service, const Merchant& merchant, const WordsBeforeSync& words, Tally& tally,
                     const std::stop_token& stop) {
  auto wallets = list_wallets(service.store(), merchant.id);
  if (!wallets) return true;
  static const LastWords kNone;
  for (const WalletRecord& wallet : *wallets) {
    if (stop.stop_requested()) return false;
    const auto said = words.find(wallet.id);
    if (auto repaired = repair_wallet_journal(service, wallet, said == words.end() ? kNone : said->second); !repaired) {
      tally.keep(repaired.error());
    }
  }
  return true;
}

// Asks the node for its height and logs a change of whether it answers: unreachable (no answer, or
// not one in the node's own words), or reachable again.
void check_node(const Service& service, const std::stop_token& stop) {
  auto answered = service.rpc().get_block_count(stop);
  const bool reachable = answered || answered.error().rpc.has_value();
  if (!service.feature_state<PassNotices>().node_reachability_changed(reachable)) return;
  if (reachable) {
    service.store().log().printf("merchant node: reachable again");
  } else {
    service.store().log().printf("[WARN] merchant node: unreachable: {}", answered.error().error);
  }
}

}  // namespace

void process_runtime_pass(Service& service, std::stop_token stop) {
  const common::Time pass_time = service.now();
  Tally tally;
  check_node(service, stop);
  expire_and_prune(service, tally);
  auto merchants = list_merchants(service.store());
  if (!merchants) {
    tally.keep(merchants.error());
    service.record_runtime(tally.state(pass_time));
    return;
  }
  for (const Merchant& merchant : *merchants) {
    SyncedWallets synced_wallets;
    WordsBeforeSync words;
    const bool whole = sync_wallets(service, merchant, tally, synced_wallets, words, stop) &&
                       refresh_intents(service, merchant, synced_wallets, tally, stop) &&
                       move_transfers(service, merchant, tally, stop) &&
                       repair_journals(service, merchant, words, tally, stop);
    if (!whole) return;
  }
  service.record_runtime(tally.state(pass_time));
}

}  // namespace tarvel::merchant
