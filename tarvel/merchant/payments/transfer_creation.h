#pragma once
// Sending a private transfer from a merchant's wallet: under the wallet's "send" lease, a request
// whose idempotency key the merchant used before is answered with the earlier transfer when it asks
// for the same payment, and refused when it asks for another (idempotency.h); otherwise
// the transfer is recorded, quoted, built, its inputs reserved, broadcast (rebuilt once after a key
// image conflict), and its outcome stored and reported as events. An amount above 3,000 TVL goes
// to the split-payment workflow (split_payments.h).
//
// No request pays twice. The transfer row is written "queued" with its key (and its attempt row, in
// the same transaction) before anything is built, so a retry after any later failure, or the same
// key sent to two wallets at once (two different leases), finds it; a clash on the key's unique
// index answers as a repeat of the row that holds it. The txid, the raw transaction and "sending"
// are written before the broadcast, and a broadcast whose outcome is unknown keeps the transfer
// "sending" (inputs frozen, reservations "broadcasted", no "transfer.failed") for the refresh to
// settle. A process that stops anywhere leaves a row the refresh settles (transfer_refresh.h): one
// still "queued" without a txid sent nothing and fails; one with a txid follows the node, once the
// writes its creation did not make are made (complete_stopped_creation), so that it ends as a
// created one would.
//
// Every later write of the transfer is one transaction with what follows it: its attempt, its
// reservations (released when it failed, broadcast while the node may hold it) and its events.
//
// Threading: any request task; the body runs on the caller's task inside the wallet's lease.

#include "tarvel/merchant/payments/transfer_quote.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/wallet_locks.h"

namespace tarvel::merchant {

// Creates and sends the transfer. The outcome:
// - a reuse: the earlier transfer and {"idempotent_reuse": true, "transfer": it, "tx_status": the
//   node's status when its txid is valid and the node answers}, no error; nothing is built;
// - a key reused for another wallet, recipient or amount: kIdempotencyKeyReusedError without a
//   transfer; nothing is built, recorded or reserved;
// - a split: execute_split_payment's outcome;
// - a broadcast: the transfer and the broadcast's status object, no error; a node answer
//   "rejected" ends the transfer "failed" and emits "transfer.created" then "transfer.failed";
// - a broadcast with an unknown outcome: the transfer, still "sending", and the error;
// - any other failure: the transfer (stored "failed", "transfer.failed" emitted) when one was
//   recorded, and the error: the quote's blocking reason, the build's, the reservation's, the
//   broadcast's (after one rebuild for "duplicate key image" or "key_image_chain_conflict"). A
//   build that failed and started no preparation, or a split's balance sync that failed, sent
//   nothing: the row is "failed" with no last status and the error as last error, nothing is
//   reserved, and one line says `[WARN] merchant transfer <id> (wallet <id>, key "<key>"): failed
//   before any broadcast: <error>` (a build that lost its claim on an input has its own line
//   instead); the key answers that failed transfer from then on.
// Errors without a transfer: must_merchant_wallet's, "to_address required", "amount required",
// the lease's busy error, the store's when the transfer cannot be recorded, and "wallet <id> is
// busy: its database is held by another process" (held_wallet_answer, wallet_status.h) when
// another process's write lock kept the wallet from opening at the build (the quote's sync that
// met it is passed over, as any failed quote) or at a split's balance check: the recorded row and
// its attempt are deleted again, nothing was built, reserved or announced, and the key is free.
// An amount above 3,000 TVL that the wallet's balance does not cover is refused ("insufficient
// funds: need=%d have=%d") before any plan is recorded; a balance check whose sync failed otherwise
// fails the transfer with the sync's error.
[[nodiscard]] WorkflowResult create_transfer(const Service& service, const TransferRequest& request);

// Completes a creation that stopped after it recorded the transfer's txid and before it wrote the
// outcome (the transfer "sending", with a txid, and no "transfer.created"): under the wallet's lease
// (kind "creation-recovery"), so that no creation of the wallet is in flight, its inputs are
// reserved unless an active reservation holds them, and its attempt (state and txid), its
// reservations ("broadcasted") and "transfer.created" are written in one change, as the creation
// writes them for a broadcast whose outcome is unknown; a [WARN] line names it. The node's answer is
// the refresh's to read, so the move that follows comes after the announcement. Nothing for any
// other transfer, nor on a thread that holds the wallet's lease (a creation there may be writing
// the row). A reservation that cannot be made is logged and does not stop the rest. Errors: the
// store's, "wallet not found for transfer", the lease's.
[[nodiscard]] common::Status complete_stopped_creation(const Service& service, const Transfer& transfer);

}  // namespace tarvel::merchant
