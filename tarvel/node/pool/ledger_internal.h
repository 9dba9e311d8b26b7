#pragma once
// Helpers that the ledger's source files share; not part of the ledger's interface.

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "tarvel/node/pool/ledger.h"

namespace tarvel::pool {

// The clock's time as a UTC time: RFC 3339, whole seconds, "Z".
std::string utc_now(const common::Clock& clock);

// 16 bytes of the system's random source as 32 lower-case hex digits.
std::string random_token();

// a + b, or 2^64-1 when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The worker's role normalises to kRoleMiningWorker.
bool is_mining_worker(const Worker& worker);

}  // namespace tarvel::pool
