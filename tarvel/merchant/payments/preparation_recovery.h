#pragma once
// Moving a running preparation on when the wallet is about to be used: before a transfer on a
// wallet is quoted or created, the wallet's preparing transfer is advanced one step, so a stage
// that has confirmed lets its transfer go out without waiting for the next runtime pass; the
// caller then learns whether a preparation is still running.
//
// Threading: any task. The step runs under the wallet's lease (kind "prepare-advance"); a caller
// already inside its own lease on the wallet (transfer creation holds "send") skips the step at
// once, since the lease is not re-entrant and waiting would only run into its deadline.

#include <optional>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// One step of the preparing transfer `transfer_id`, for a caller holding its
// wallet's lease. The row is read again first, since the wait for the lease may
// have let another holder move it on. A split parent cut short by a stop has no
// workflow to advance: it is settled through its children (refresh_transfer);
// any other preparing transfer is advanced one step
// (advance_preparing_transfer); a transfer gone or past preparation is left
// alone. Errors: the reload's, the settling's, the advance's.
[[nodiscard]] common::Status
step_preparing_transfer(const Service &service, std::string_view transfer_id);

// The wallet's newest preparing transfer (active_preparing_transfer_for_wallet)
// advanced one step under the lease (step_preparing_transfer; its outcome, or a
// busy lease, is not looked at) and read again: the transfer when it is still
// preparing, none when it left preparing, is gone, or there was none. Errors:
// the listing's, the reload's.
[[nodiscard]] common::Result<std::optional<Transfer>> recover_preparation_if_needed(const Service& service,
                                                                                  std::string_view merchant_id,
                                                                                  std::string_view wallet_id,
                                                                                  std::string_view excluded_id);

}  // namespace tarvel::merchant
