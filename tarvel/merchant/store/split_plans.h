#pragma once
// Split payments: a transfer paid in several child transactions, planned as a group ("planned", then
// the parent's final state) with one child per chunk ("queued", then the states of its own
// transfer). Group and child states are canonicalised (transfer_state.h).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the group ("tgrp") and one child ("tsch") per chunk, sequence numbers from 1 in chunk
// order, all stamped now, in one transaction: the group id, or the error of the insert that failed,
// with nothing written. No chunks: nothing written, an empty id.
[[nodiscard]] common::Result<std::string> record_transfer_split_plan(Db db, std::string_view merchant_id,
                                                                     std::string_view parent_transfer_id,
                                                                     std::uint64_t total_amount,
                                                                     std::span<const std::uint64_t> chunk_amounts);

// The id of the parent's most recently created group (of two created in the same second, the one
// recorded later); kNotFoundError when it has none.
[[nodiscard]] common::Result<std::string> split_group_by_parent(Db db, std::string_view parent_transfer_id);

// Sets the group's state.
[[nodiscard]] common::Status update_transfer_group_state(Db db, std::string_view group_id, std::string_view state);

// The group's children by sequence number.
[[nodiscard]] common::Result<std::vector<SplitPaymentChild>> list_split_children(Db db, std::string_view group_id);
// Every child, of any split, whose transaction is exactly `txid` (none for a blank one).
[[nodiscard]] common::Result<std::vector<SplitPaymentChild>> list_split_children_by_txid(Db db, std::string_view txid);
// The same for each of `txids` at once, in one query: every child whose transaction is one of them
// (blank ones name none), in the order they were recorded.
[[nodiscard]] common::Result<std::vector<SplitPaymentChild>> list_split_children_by_txids(
    Db db, std::span<const std::string> txids);

// Sets the child's state and last error (empty clears it), its txid when one is given and its fee
// when above 0, so a fee once set is only replaced by another.
[[nodiscard]] common::Status update_split_child(Db db, std::string_view child_id, std::string_view txid,
                                                std::string_view state, std::string_view last_error, std::uint64_t fee);

// The same on the child with that sequence number in the group; a non-empty `child_ref` (the
// child's own transfer id while it sends, its txid once broadcast) is written to both the child
// transfer id and the child txid, so both hold the latest. Readers take the txid.
[[nodiscard]] common::Status update_split_child_by_sequence(Db db, std::string_view group_id, std::int64_t sequence_no,
                                                            std::string_view child_ref, std::string_view state,
                                                            std::uint64_t fee, std::string_view last_error);

}  // namespace tarvel::merchant
