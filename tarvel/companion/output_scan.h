#pragma once
// Which of a page's public outputs belong to a wallet: every record is trial-decrypted with the
// wallet's ML-KEM key by the wallet's own scanner. Nothing is kept: the keys are derived from the
// words of the request, used for it and dropped.
//
// Thread-safe; every library call runs on the caller's thread.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarvel/companion/requests.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

inline constexpr common::Sentinel kAddressMismatchError{
    "mnemonic/address mismatch: derived address does not match wallet address"};

struct ClientScan {
  std::vector<wallet::OwnedOutput> owned{};  // in record order
  wallet::RingWalletConfig config{};
};

// The wallet of request.mnemonic (derive_client_config), checked against `address` (the request's
// own, or a transfer's sender_address) when that is not blank after trimming, and its outputs among
// request.outputs. A record that does not
// convert (to_wire_output) or is not the wallet's is skipped without a word; records are not
// de-duplicated, so one sent twice is found twice. A found output takes the record's height, and
// none is marked as change. Errors: derive_client_config's, kAddressMismatchError.
[[nodiscard]] common::Result<ClientScan> scan_client_outputs(const ClientScanRequest& request,
                                                            std::string_view address);

}  // namespace tarvel::companion
