#pragma once
// The bodies of the client-transfer endpoints, read as the handlers read them (request_json.h:
// keys without regard to letter case, unknown keys ignored, a value of the wrong kind a failure),
// and the signed transaction a submission carries, as hex or as base64. Pure functions, so that
// each can be fuzzed without a server.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_view.h"
#include "tarvel/merchant/payments/client_transfer_intents.h"

namespace tarvel::merchant {

// "wallet_id", "to_address", "amount", "memo", "max_auto_fee".
[[nodiscard]] common::Status read_transfer_intent_request(common::json_view::Value value,
                                                          TransferIntentRequest& out);

// A signed transaction handed over for relay, with what the client states about it.
struct ClientTransferSubmitRequest {
  std::string raw_tx_hex{};
  std::string raw_tx_b64{};
  ClientTransferSubmission submission{};  // its raw_tx_hex left empty
  bool client_signed = false;             // read and not used
};
// "raw_tx_hex", "raw_tx_b64", "wallet_id", "to_address", "memo", "fee_mode", "client_signer",
// "transfer_intent_id", "transfer_intent_hash", "built_txid", "amount", "max_auto_fee",
// "built_fee", "built_vweight", "fee_safety", "idempotency_key", "client_signed".
[[nodiscard]] common::Status read_client_transfer_submit(common::json_view::Value value,
                                                         ClientTransferSubmitRequest& out);

// A transaction the client broadcast itself: "wallet_id", "txid" (the submission's built txid),
// "to_address", "memo", "fee_mode", "idempotency_key", "transfer_intent_id",
// "transfer_intent_hash", "amount", "max_auto_fee", "fee" (the built fee), "vweight" (the built
// weight), "fee_safety".
[[nodiscard]] common::Status read_client_transfer_record(common::json_view::Value value,
                                                         ClientTransferSubmission& out);

// Neither form of the transaction was given.
inline constexpr common::Sentinel kRawTxMissingError{"raw_tx_hex or raw_tx_b64 required"};
// Marks the base64 decoder's error, whose text is kept.
inline constexpr common::Sentinel kBadRawTxBase64Error{"bad raw_tx_b64"};

// The transaction a submission carries.
struct SubmittedRawTx {
  std::string hex;             // as relayed
  bool from_base64 = false;    // raw_tx_b64 was used
};

// The hex, trimmed and cleaned as the node dashboard's submit cleans it (compact_raw_tx_hex: a
// leading "0x", line feeds, carriage returns and spaces dropped); when that leaves nothing and the
// trimmed base64 is not blank, its bytes (standard alphabet, padded) as lower-case hex. The hex is
// not checked here: the relay parses it. Errors: the base64 decoder's (marked
// kBadRawTxBase64Error), kRawTxMissingError.
[[nodiscard]] common::Result<SubmittedRawTx> submitted_raw_tx(std::string_view raw_tx_hex,
                                                              std::string_view raw_tx_b64);

}  // namespace tarvel::merchant
