#pragma once
// Consolidating a wallet ahead of need. A wallet that receives many payments ends up with many
// small outputs, and a later transfer would then need an automatic preparation first; once the
// wallet is settled and holds six or more spendable outputs, one preparation stage (a self-send
// merging up to four outputs) is sent towards a target picked from a fixed ladder, and recorded as
// a maintenance job with a workflow of version "wallet-maintenance-v40". Nothing advances a
// maintenance run afterwards: the wallet's own journal refresh follows its transaction, and a later
// trigger starts the next run once the wallet has settled again.
//
// Threading: any task; maybe_start_wallet_maintenance takes the wallet's lease itself (kind
// "maintenance-prepare"), so it must not be called from inside a lease on the same wallet.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The rungs of the target ladder, in base units (20 to 5000 TVL).
inline constexpr std::uint64_t kMaintenanceLadder[] = {
    2'000'000'000, 5'000'000'000, 10'000'000'000, 20'000'000'000,
    50'000'000'000, 100'000'000'000, 200'000'000'000, 500'000'000'000};
// Without a hint, a quarter of the balance is raised to at least this (25 TVL).
inline constexpr std::uint64_t kMaintenanceMinimumCap = 2'500'000'000;
// Spendable outputs from which a settled wallet is consolidated, and the most one stage merges.
inline constexpr std::int64_t kMaintenanceMinOutputs = 6;
inline constexpr int kMaintenanceMaxInputs = 4;

// The target of a run from the status's "balance" (0: no run). With a hint (above 0): the largest
// rung at most both the hint and the balance, else the smaller of the two. Without: the cap is the
// smaller of the balance and max(balance ÷ 4, 25 TVL); the largest rung at most the cap, else the
// cap.
std::uint64_t default_maintenance_target(const WalletStatus& status, std::uint64_t hint);

// Starts a maintenance run on the merchant's wallet when it is due: nothing without a record, a
// merchant id or a status; under the wallet's lease, nothing while the status shows a pending
// outgoing transaction or a frozen output, or fewer than six spendable outputs, or a target of 0,
// or when a dry plan (at most four inputs, no fee cap, the merchant's median fee) fails or merges
// fewer than two outputs. Otherwise a job "wallet-optimization" ("running", metadata
// {"trigger":..,"target":..}) is created and stage 1 sent under the job's id (journal key
// "<job id>:prepare:1", capped by the service's default max auto fee). Sent: the job becomes
// "sent" with the workflow, a preparation job row records it, and "wallet.optimization.started" is
// emitted. Failed: the job becomes "failed" ({"trigger":..,"error":..}) and the stage's error is
// returned. A blank trigger is recorded as "wallet-receive". Errors: the lease's busy error, the
// stage's. Callers ignore the result: maintenance is best effort.
common::Status maybe_start_wallet_maintenance(const Service& service, std::string_view merchant_id,
                                              const WalletRecord* wallet, const WalletStatus* status,
                                              std::uint64_t hint, std::string_view trigger);

}  // namespace tarvel::merchant
