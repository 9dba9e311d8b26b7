#include "tarvel/merchant/payments/tx_records.h"

#include <utility>

#include "common/strings.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"

namespace tarvel::merchant {
namespace {

using Standing = TxRecords::Standing;
using Record = TxRecords::Record;

// Keeps the stronger of what was found and `candidate`.
void keep_stronger(TxRecords& found, TxRecords candidate) {
  if (candidate.standing > found.standing) found = std::move(candidate);
}

// A record in `state` (canonical) naming a transaction as its own: awaited while it is open.
Standing of_state(std::string_view state) {
  if (state == kTransferFailed) return Standing::failed;
  if (state == kTransferCanceled) return Standing::canceled;
  if (state == kTransferConfirmed) return Standing::confirmed;
  return Standing::awaited;
}

TxRecords of_transfer(const Transfer& transfer) {
  return {.standing = of_state(canonical_transfer_state(transfer.state)),
          .record = Record::transfer,
          .record_id = transfer.id,
          .last_status = transfer.last_status,
          .last_error = transfer.last_error};
}

TxRecords of_child(const SplitPaymentChild& child) {
  const std::string state = canonical_transfer_state(child.state);
  return {.standing = of_state(state),
          .record = Record::split_child,
          .record_id = child.parent_transfer_id,
          .child_id = child.id,
          .last_status = state,
          .last_error = child.last_error};
}

// A preparation stage of `transfer`: awaited while it is the current stage of a transfer still
// preparing (or its workflow cannot be read); a canceled transfer's stage is canceled with it; a
// stage of a transfer that finished preparing and went on ("sending", "pending", "confirmed") did
// its part, and its entry follows the wallet's own rule; any other stage was abandoned.
TxRecords of_stage(const Service& service, const Transfer& transfer, std::string_view txid_hex) {
  const std::string state = canonical_transfer_state(transfer.state);
  TxRecords stage{.standing = Standing::failed,
                  .record = Record::stage,
                  .record_id = transfer.id,
                  .last_status = transfer.last_status,
                  .last_error = transfer.last_error};
  if (state == kTransferCanceled) {
    stage.standing = Standing::canceled;
  } else if (state == kTransferSending || state == kTransferPending || state == kTransferConfirmed) {
    stage.standing = Standing::confirmed;
  } else if (state == kTransferPreparing) {
    auto workflow = unmarshal_preparation_workflow(preparation_workflow_text(service, transfer));
    if (!workflow || common::trim_space(workflow->last_preparation_txid) == txid_hex) {
      stage.standing = Standing::awaited;
    }
  }
  return stage;
}

}  // namespace

common::Result<TxRecords> records_naming_tx(const Service& service, std::string_view txid_hex) {
  const std::string one(txid_hex);
  auto found = records_naming_txs(service, std::span(&one, 1));
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->at(one));
}

common::Result<TxRecordsByTxid> records_naming_txs(const Service& service, std::span<const std::string> txids_hex) {
  TxRecordsByTxid found;
  for (const std::string& txid : txids_hex) found.try_emplace(txid);
  const auto keep = [&](std::string_view txid, TxRecords candidate) {
    if (const auto asked = found.find(txid); asked != found.end()) keep_stronger(asked->second, std::move(candidate));
  };
  auto transfers = list_transfers_by_txids(service.store(), txids_hex);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  for (const Transfer& transfer : *transfers) keep(transfer.txid, of_transfer(transfer));
  auto children = list_split_children_by_txids(service.store(), txids_hex);
  if (!children) return std::unexpected(std::move(children.error()));
  for (const SplitPaymentChild& child : *children) keep(child.child_txid, of_child(child));
  auto staged = list_transfers_with_stages(service.store(), txids_hex);
  if (!staged) return std::unexpected(std::move(staged.error()));
  for (const StagedTx& stage : *staged) {
    auto transfer = get_transfer(service.store(), stage.transfer_id);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (*transfer) keep(stage.txid, of_stage(service, **transfer, stage.txid));
  }
  return found;
}

}  // namespace tarvel::merchant
