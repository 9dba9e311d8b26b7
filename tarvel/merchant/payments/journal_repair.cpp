#include "tarvel/merchant/payments/journal_repair.h"

#include <set>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

using Standing = TxRecords::Standing;

// The journal states of a send the node has not settled.
constexpr std::string_view kInFlight[] = {wallet::kSentStateBuilt, wallet::kSentStateSending,
                                          wallet::kSentStatePending};

// The transactions whose record and node were reported to disagree, so each is reported once.
// Kept for the service's life, behind a mutex of its own as every feature's state is.
class Disagreements {
 public:
  // Whether this is the first report of `txid_hex`.
  bool first(std::string_view txid_hex) {
    common::MutexLock lock(mu_);
    return reported_.emplace(txid_hex).second;
  }

 private:
  common::Mutex mu_;
  std::set<std::string, std::less<>> reported_ GUARDED_BY(mu_);  // only grows
};

// Keeps the stronger of what was found and `candidate`.
void keep_stronger(TxRecords& found, TxRecords candidate) {
  if (candidate.standing > found.standing) found = std::move(candidate);
}

// The records of a transfer in `state` (canonical) naming a transaction as its own: awaited while
// the transfer is open.
TxRecords of_transfer(const Transfer& transfer, std::string_view state) {
  if (state == kTransferFailed) return {Standing::failed, transfer.id, transfer.last_status, transfer.last_error};
  if (state == kTransferCanceled) return {Standing::canceled, transfer.id, transfer.last_status, transfer.last_error};
  if (state == kTransferConfirmed) return {Standing::confirmed, transfer.id, {}, {}};
  return {Standing::awaited, transfer.id, {}, {}};
}

// A preparation stage of `transfer`: awaited while it is the current stage of a transfer still
// preparing (or its workflow cannot be read); a canceled transfer's stage is canceled with it; any
// other stage was abandoned.
TxRecords of_stage(const Service& service, const Transfer& transfer, std::string_view txid_hex) {
  const std::string state = canonical_transfer_state(transfer.state);
  if (state == kTransferCanceled) return {Standing::canceled, transfer.id, transfer.last_status, transfer.last_error};
  if (state == kTransferPreparing) {
    auto workflow = unmarshal_preparation_workflow(preparation_workflow_text(service, transfer));
    if (!workflow || common::trim_space(workflow->last_preparation_txid) == txid_hex) {
      return {Standing::awaited, transfer.id, {}, {}};
    }
  }
  return {Standing::failed, transfer.id, transfer.last_status, transfer.last_error};
}

// One wallet's open entries and what each needs.
struct Work {
  wallet::SentTransaction entry;
  TxRecords records;
};

// The open entries of the wallet's journal that no open record awaits.
common::Result<std::vector<Work>> work_of(const Service& service, wallet::SQLiteStore& store) {
  auto entries = store.list_sent_transactions_in(kInFlight);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Work> work;
  for (wallet::SentTransaction& entry : *entries) {
    auto records = records_naming_tx(service, common::to_hex(entry.txid));
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->standing != Standing::awaited) work.push_back({std::move(entry), std::move(*records)});
  }
  return work;
}

// Closes the entry of a transaction an ended record names, as its ending would have, once the
// node does not hold it.
void close_ended(const Service& service, const WalletRecord& wallet, const Work& work) {
  common::Logger& log = service.store().log();
  const std::string txid_hex = common::to_hex(work.entry.txid);
  const bool canceled = work.records.standing == Standing::canceled;
  const std::string_view ending = canceled ? kTransferCanceled : kTransferFailed;
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status) return;
  if (wallet::node_holds(status->location)) {
    if (service.feature_state<Disagreements>().first(txid_hex)) {
      log.printf(
          "[WARN] merchant wallet {}: txid {}: transfer {} is {} but the node holds it ({}); its journal "
          "entry stays open",
          wallet.id, txid_hex, work.records.record_id, ending, status->location);
    }
    return;
  }
  // As the ending would have let go of it; a failure is logged there and tried again next pass.
  const common::Status let_go =
      canceled ? release_canceled_tx(service, wallet, work.records.record_id, txid_hex)
               : release_ended_tx(
                     service, service.wallet_ref(wallet), work.records.record_id, work.entry.txid,
                     {.state = "failed", .location = work.records.last_status, .reason = work.records.last_error});
  if (!let_go) return;
  log.printf("merchant wallet {}: txid {} of {} transfer {}: journal entry closed and its inputs let go", wallet.id,
             txid_hex, ending, work.records.record_id);
}

// The wallet's own rule for an entry no open record follows, as its sync applies it: one the node
// lost is sent again (wallet::rebroadcast_if_lost, before the refresh overwrites the node's last
// word), then the node's answer settles the entry (wallet::refresh_ring_wallet_tx_status).
void follow_as_the_wallet_does(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store,
                               const Work& work) {
  const std::string txid_hex = common::to_hex(work.entry.txid);
  common::Logger& log = service.store().log();
  if (auto tried = wallet::rebroadcast_if_lost(service.rpc(), store, work.entry, service.now().unix_seconds())) {
    if (tried->sent) {
      log.printf("merchant wallet {}: sent txid {} again{}", wallet.id, txid_hex,
                 tried->at_once ? " at once: the node held it and lost it" : ": the node had lost it");
    } else {
      log.printf("merchant wallet {}: sent txid {} again: the node refused it: {}{}", wallet.id, txid_hex,
                 tried->sent.error(),
                 tried->ended ? "; refused for good: its journal entry is closed and its inputs let go" : "");
    }
  }
  auto entry = store.find_sent_transaction(work.entry.txid);
  if (entry && *entry)
    (void)wallet::refresh_ring_wallet_tx_status(service.rpc(), store, **entry, service.wallet_options());
}

// The work found on the wallet's journal, done.
common::Status do_work(const Service& service, const WalletRecord& wallet) {
  const wallet::WalletRef ref = service.wallet_ref(wallet);
  auto opened = wallet::open_ring_sqlite(ref.dir, ref.options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto work = work_of(service, *opened->store);
  if (!work) return std::unexpected(std::move(work.error()));
  for (const Work& one : *work) {
    if (one.records.standing == Standing::failed || one.records.standing == Standing::canceled) {
      close_ended(service, wallet, one);
    } else {
      follow_as_the_wallet_does(service, wallet, *opened->store, one);
    }
  }
  return {};
}

}  // namespace

common::Result<TxRecords> records_naming_tx(const Service& service, std::string_view txid_hex) {
  TxRecords found;
  auto transfers = list_transfers_by_txid(service.store(), txid_hex);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  for (const Transfer& transfer : *transfers) {
    keep_stronger(found, of_transfer(transfer, canonical_transfer_state(transfer.state)));
  }
  auto children = list_split_children_by_txid(service.store(), txid_hex);
  if (!children) return std::unexpected(std::move(children.error()));
  for (const SplitPaymentChild& child : *children) {
    const std::string state = canonical_transfer_state(child.state);
    keep_stronger(
        found,
        of_transfer(
            {.id = child.parent_transfer_id, .state = state, .last_status = state, .last_error = child.last_error},
            state));
  }
  auto staged = list_transfers_with_stage(service.store(), txid_hex);
  if (!staged) return std::unexpected(std::move(staged.error()));
  for (const std::string& transfer_id : *staged) {
    auto transfer = get_transfer(service.store(), transfer_id);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (*transfer) keep_stronger(found, of_stage(service, **transfer, txid_hex));
  }
  return found;
}

common::Status repair_wallet_journal(const Service& service, const WalletRecord& wallet) {
  if (!wallet_secrets_available(wallet)) return {};
  // Read first without the lease: a journal with nothing to do costs no lease and no job row.
  {
    const wallet::WalletRef ref = service.wallet_ref(wallet);
    auto opened = wallet::open_ring_sqlite(ref.dir, ref.options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto work = work_of(service, *opened->store);
    if (!work) return std::unexpected(std::move(work.error()));
    if (work->empty()) return {};
  }
  const WorkflowResult leased = service.wallet_locks().with_wallet_workflow_lock(
      wallet.id, "journal-repair", "", [&](std::string_view) -> WorkflowResult {
        if (auto done = do_work(service, wallet); !done) return {.error = std::move(done.error())};
        return {};
      });
  if (leased.error) return std::unexpected(*leased.error);
  return {};
}

}  // namespace tarvel::merchant
