#pragma once
// The output-level reservations that keep any other attempt, in this process or another, from
// spending what a built transaction spends: every send from a server-side wallet, ordinary or a
// split payment's child, reserves its inputs after it is built and before it is broadcast, and
// releases its build at once when it will not reach the node.
//
// Threading: no lock is taken; the store's unique index on active reservations decides between
// racing attempts (store/input_reservations.h).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/fee/wallet_builds.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// How long a reservation of a transaction not yet broadcast holds its outputs.
inline constexpr common::Duration kInputReservationLifetime = std::chrono::minutes(30);

// Reserves the outputs the wallet recorded as inputs of `txid` for the transfer's attempt, one
// "reserved" row each, expiring after `lifetime`; the reservation ids. Errors: "reservation
// requires wallet and transfer id"; "read selected inputs for reservation: %w"; "selected inputs
// unavailable; refusing broadcast without output-level reservation" (no inputs recorded); "input
// reservation conflict: reserved %d of %d selected inputs" when another active reservation holds an
// output, after releasing the rows this call did make. Each outcome sets its metric.
[[nodiscard]] common::Result<std::vector<std::string>> reserve_transfer_inputs(
    const Service& service, const WalletRecord* wallet, std::string_view transfer_id, std::string_view attempt_id,
    common::Duration lifetime, const wallet::Hash32& txid);

// A built transaction that will not reach the node, or that the node refused: its journal entry is
// closed as "rejected" with `last_status` and `error`, and its inputs are unfrozen at once. Failures
// are not reported (the journal's refresh closes what is left).
void release_unsent_build(const wallet::WalletRef& wallet, const wallet::Hash32& txid, std::string_view last_status,
                          std::string_view error);

}  // namespace tarvel::merchant
