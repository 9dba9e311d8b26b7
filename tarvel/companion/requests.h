#pragma once
// The request records of the companion's stateless wallet routes, as pages send them, and how a
// JSON object fills each (json_exchange.h reads them). Every member is optional: a missing member
// keeps its zero value.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_view.h"
#include "tarvel/companion/json_exchange.h"

namespace tarvel::companion {

// "/derive-address": the words whose address is asked for.
struct DeriveAddressRequest {
  std::string network;
  SecretText mnemonic;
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

// "/scan-outputs", and the first members of a transfer request: the wallet's words, the public
// outputs to scan in the page's order, and the page's view of the chain.
struct ClientScanRequest {
  std::string network;
  std::string wallet_id;
  std::string address;
  SecretText mnemonic;
  std::vector<ClientOutputRecord> outputs;
  std::uint64_t total_outs = 0;
  std::uint64_t tip_height = 0;
};
common::Status read_json(common::json_view::Value value, ClientScanRequest& out);

}  // namespace tarvel::companion
