#pragma once
// An idempotency key names one payment. A request that repeats a key the merchant used before asks
// again for the payment the key was first used for, and is answered with it; a request that names
// another payment under the same key is refused, so a caller that reads only the answer's status
// never takes an earlier payment for the new one it asked for.
//
// Pure functions; any number of threads may call them at once.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"

namespace tarvel::merchant {

inline constexpr common::Sentinel kIdempotencyKeyReusedError{"idempotency key already used for a different transfer"};

// Whether `earlier`, the transfer recorded under a key, is the payment from the wallet record
// `wallet_id` to `to_address` of `amount`: the same wallet record, the same recipient with
// surrounding blanks removed from both, the same amount. Fee settings and memo are not compared: a
// retry that raises its fee cap asks for the same payment.
bool same_payment(const Transfer& earlier, std::string_view wallet_id, std::string_view to_address,
                  std::uint64_t amount);

}  // namespace tarvel::merchant
