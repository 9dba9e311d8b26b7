#pragma once
// The journals of the payment service's wallet work: preparation jobs (the stages that gather a
// wallet's outputs for a large transfer, with the workflow JSON that lets a later pass resume) and
// maintenance jobs (optimisation runs of a wallet). States are written as given. A preparation job
// holds the only copy of its transfer's workflow, so every write reports its failure, and callers
// write a job with the change it belongs to in one transaction.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// One preparation stage as its workflow records it.
struct PreparationJob {
  std::string_view merchant_id{};
  std::string_view wallet_id{};
  std::string_view transfer_id{};  // may be empty
  std::string_view state{};        // "preparing" or "sent"; later the transfer's state
  std::uint64_t target_amount = 0;
  std::uint64_t input_count = 0;
  std::uint64_t vweight = 0;
  std::string_view last_txid{};
  std::string_view workflow_json{};
};

// Inserts the job ("prep"), stamped now, its workflow JSON as metadata and no retries.
[[nodiscard]] common::Status record_preparation_job(Db db, const PreparationJob& job);

// The workflow JSON of the transfer's most recently updated preparation job (of two updated in the
// same second, the one recorded later); kNotFoundError when the transfer has none.
[[nodiscard]] common::Result<std::string> latest_preparation_workflow(Db db, std::string_view transfer_id);

// A transfer whose preparation stages include the transaction `txid`.
struct StagedTx {
  std::string txid;
  std::string transfer_id;
};
// For each of `txids` at once, in one query: the transfers whose preparation stages include it,
// each pair once, in the order its first such stage was recorded (blank txids name none).
[[nodiscard]] common::Result<std::vector<StagedTx>> list_transfers_with_stages(Db db,
                                                                               std::span<const std::string> txids);

// Inserts a maintenance job ("mjob") of `kind` ("optimization" when blank), stamped now; its id.
[[nodiscard]] common::Result<std::string> create_maintenance_job(Db db, std::string_view merchant_id,
                                                                 std::string_view wallet_id, std::string_view kind,
                                                                 std::string_view state,
                                                                 std::string_view metadata_json);

// Sets the state, and the metadata only when `metadata_json` is not empty. Nothing for a blank id.
[[nodiscard]] common::Status update_maintenance_job(Db db, std::string_view job_id, std::string_view state,
                                                    std::string_view metadata_json);

}  // namespace tarvel::merchant
