#pragma once
// The answer of "/scan-outputs": the wallet's address, its decrypted and proof-spendable outputs
// and balances, the hygiene analysis of what it owns, and the markers pages read. Counts and
// balances are figured from the request alone; balances saturate at 2^64 − 1.
//
// Thread-safe; nothing is kept.

#include "common/error.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"

namespace tarvel::companion {

// Errors: scan_client_outputs's (the words' faults, kAddressMismatchError).
[[nodiscard]] common::Result<Answer> scan_report(const ClientScanRequest& request);

// Members the scan report shares with the transfer quote: the output-hygiene, balance-split and
// runtime markers, and the statement that archive balances of earlier versions are neither
// imported nor spent.
void add_canonical_runtime_members(Answer& answer);

// Marker values that the refusal of the removed archive import repeats.
inline constexpr std::string_view kPreV19ImportRemovedMarker = "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1";
inline constexpr std::string_view kCleanLatestCanonicalOnlyMarker = "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1";
inline constexpr std::string_view kLegacyNoncanonicalPathRemovedMarker = "TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1";
inline constexpr std::string_view kV19SingleTransferPathMarker = "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1";

}  // namespace tarvel::companion
