#pragma once
// The fee a node's estimate asks of a transaction of a given virtual weight. Shared by every caller
// that prices a Murok-native transfer before sending it (the ring wallet's quote and preparation,
// the send command, the merchant service), so they all charge the same amount for the same weight.

#include <cstdint>

#include "tarvel/node/rpcclient/client.h"

namespace tarvel::rpcclient {

// Used whenever a caller passes a safety factor of zero, a negative one or NaN.
inline constexpr double kDefaultFeeSafety = 1.1;

// `safety` when it is greater than 0, else kDefaultFeeSafety.
double effective_fee_safety(double safety);

// The rate per 4096 weight units is "fee_per_kb", or the quote's "final_per_kb" when "fee_per_kb" is
// not positive; when one is positive the fee is ceil(rate × vweight ÷ 4096 × safety). Otherwise, when
// "min_relay_feerate" (per 1000 weight units) is positive, ceil(ceil(vweight × min_relay_feerate ÷
// 1000) × safety); otherwise 0. All in double precision, left to right, as every wallet has priced
// fees so far; a result beyond 2^64 − 1 gives 2^64 − 1.
std::uint64_t suggested_fee_from_vweight(const EstimateFeeResult& estimate, std::uint64_t vweight, double safety);

// ceil(value) as an unsigned count: 0 for anything not above 0 (NaN included), 2^64 − 1 beyond it.
std::uint64_t ceil_to_u64(double value);

}  // namespace tarvel::rpcclient
