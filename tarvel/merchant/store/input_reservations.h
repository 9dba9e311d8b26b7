#pragma once
// Input reservations: a wallet output held back for one attempt of a transfer, so that no other
// transfer spends it meanwhile. A reservation is active while "reserved" or "broadcasted", and a
// wallet output has at most one active reservation: the database's unique index
// `uniq_active_input_reservation` refuses a second one, in this process or another. The other
// states ("released", "spent", "expired") are final: the updates touch active reservations only,
// so a late update never revives one, and a finished reservation no longer blocks its output.
// States are written as given (not canonicalised).
//
// Every write reports its failure: a reservation that did not move may keep an output from the
// wallet, or leave one unguarded while its transaction is out.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// Reserves each output (its global index, key image as lower-case hex, amount) for the attempt,
// "reserved" until now + `time_to_live`, one insert per output in order. An output that cannot be
// reserved, above all one with an active reservation for the wallet, is skipped: the answer lists
// the ids ("res") of the reservations made, in output order, so a shorter answer is a conflict.
// Nothing, and an empty answer, when the wallet or transfer id is blank or there are no outputs.
// The inserts are one transaction: any other failure than a held output is returned, and leaves no
// reservation of the call behind.
[[nodiscard]] common::Result<std::vector<std::string>> create_output_reservations(
    Db db, std::string_view wallet_id, std::string_view transfer_id, std::string_view attempt_id,
    std::string_view txid, std::span<const wallet::OwnedOutput> outputs, common::Duration time_to_live);

// Moves the active reservations of a transfer to `state`.
[[nodiscard]] common::Status update_reservations_for_transfer(Db db, std::string_view transfer_id,
                                                              std::string_view state);
// Moves the active reservations of an attempt; nothing for a blank attempt id.
[[nodiscard]] common::Status update_reservations_for_attempt(Db db, std::string_view attempt_id,
                                                             std::string_view state);
// Moves the active reservations of an attempt that carry `txid`, or all of the attempt's when
// `txid` is empty; nothing for a blank attempt id.
[[nodiscard]] common::Status update_reservations_for_attempt_tx(Db db, std::string_view attempt_id,
                                                                std::string_view txid, std::string_view state);
// Moves the active reservations that carry the trimmed `txid`; nothing for a blank one.
[[nodiscard]] common::Status update_reservations_for_tx(Db db, std::string_view txid, std::string_view state);

// Whether the transfer has an active reservation.
[[nodiscard]] common::Result<bool> has_active_reservation(Db db, std::string_view transfer_id);

// Every "reserved" reservation whose expiry is set and has passed becomes "expired"; the number
// changed. Broadcast reservations never expire.
[[nodiscard]] common::Result<std::int64_t> release_expired_reservations(Db db);

// The outputs of the wallet that an active reservation holds for a transfer not yet final (not
// "confirmed", "failed" or "canceled"): outputs a send of the service may still spend, which
// nothing else may free.
[[nodiscard]] common::Result<std::set<std::uint64_t>> list_live_reserved_outputs(Db db, std::string_view wallet_id);

}  // namespace tarvel::merchant
