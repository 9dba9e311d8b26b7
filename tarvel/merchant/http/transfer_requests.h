#pragma once
// The body of a transfer quote and of a transfer creation, read as the handlers read them
// (request_json.h: keys without regard to letter case, unknown keys ignored, a value of the wrong
// kind a failure). Pure functions, so that the reading can be fuzzed without a server.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "tarvel/merchant/payments/transfer_quote.h"

namespace tarvel::merchant {

// What a caller sends to quote or create a transfer, as sent (nothing trimmed).
struct CreateTransferRequest {
  std::string wallet_id{};
  std::string to_address{};
  std::uint64_t amount = 0;
  std::string fee_mode{};
  std::uint64_t manual_fee = 0;
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::string idempotency_key{};
  std::string memo{};

  // The request of the merchant's quote or creation; it views this body, which must outlive it.
  TransferRequest for_merchant(std::string_view merchant_id) const;
};

// "wallet_id", "to_address", "amount", "fee_mode", "manual_fee", "fee_safety", "max_auto_fee",
// "idempotency_key", "memo".
[[nodiscard]] common::Status read_json(common::json_view::Value value, CreateTransferRequest& out);
// Every field under its key, in the order above.
void write_json(common::JsonWriter& w, const CreateTransferRequest& request);

}  // namespace tarvel::merchant
