#pragma once
// The request records of the companion's stateless wallet routes, as pages send them, and how a
// JSON object fills each (json_exchange.h reads them). Every member is optional: a missing member
// keeps its zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "tarvel/companion/json_exchange.h"

namespace tarvel::companion {

// "/create-wallet": the network named (it selects nothing).
struct CreateWalletRequest {
  std::string network;
};
common::Status read_json(common::json_view::Value value, CreateWalletRequest& out);

// "/derive-address": the words whose address is asked for.
struct DeriveAddressRequest {
  std::string network;
  common::SecretString mnemonic;
};
common::Status read_json(common::json_view::Value value, DeriveAddressRequest& out);

// One public Murok-native output as a page hands it over; the texts are hex as the page sent them.
struct ClientOutputRecord {
  std::uint64_t gidx = 0;
  std::uint64_t height = 0;
  std::string txid;
  std::uint32_t vout = 0;
  std::string one_time_pub;
  std::string commitment;
  std::string ecdh_info;
};
common::Status read_json(common::json_view::Value value, ClientOutputRecord& out);
// The record as pages send it: the members above in their order.
void write_json(common::JsonWriter& writer, const ClientOutputRecord& record);

// "/scan-outputs", and the first members of a transfer request: the wallet's words, the public
// outputs to scan in the page's order, and the page's view of the chain.
struct ClientScanRequest {
  std::string network;
  std::string wallet_id;
  std::string address;
  common::SecretString mnemonic;
  std::vector<ClientOutputRecord> outputs;
  std::uint64_t total_outs = 0;
  std::uint64_t tip_height = 0;
};
common::Status read_json(common::json_view::Value value, ClientScanRequest& out);

// "/quote-transfer" and "/build-transfer", and what a build hands its children: the scan request's
// members at the same level of the object, then the transfer's. "fee_mode", "fee_safety", "quote"
// and "idempotency_key" are accepted and not used; "quote" is kept as the JSON it came in.
struct ClientTransferRequest {
  ClientScanRequest scan;
  std::string from_address;  // stands for scan.address when that is blank
  std::string to_address;
  std::uint64_t amount = 0;
  std::string memo;
  std::string fee_mode;
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;  // 0: no cap
  common::RawJson quote{"null"};
  std::string idempotency_key;
  // Present: the build may spend only the owned output of this global index.
  std::optional<std::uint64_t> selected_gidx;
  std::vector<std::uint64_t> excluded_gidxs;
};
common::Status read_json(common::json_view::Value value, ClientTransferRequest& out);

// The sender's address: "address", or "from_address" when "address" is blank after trimming.
std::string_view sender_address(const ClientTransferRequest& request);

}  // namespace tarvel::companion
