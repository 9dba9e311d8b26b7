/*
 * Decides by three equality checks whether a recorded transfer matches a requested payment,
 * trimming addresses only for the comparison.
 */
#include "tarvel/merchant/payments/idempotency.h"

#include "common/strings.h"

namespace tarvel::merchant {

bool same_payment(const Transfer& earlier, std::string_view wallet_id, std::string_view to_address,
                  std::uint64_t amount) {
  return earlier.wallet_id == wallet_id &&
         common::trim_space(earlier.to_address) == common::trim_space(to_address) && earlier.amount == amount;
}

}  // namespace tarvel::merchant
