#pragma once
// The public feed of encrypted outputs for wallets that scan on the client: the chain's private
// outputs in fixed, aligned windows of kScanWindow global indexes, relayed from the node. Every
// client asks for the same windows and sends no wallet id, address or token, so the service learns
// nothing about which outputs a client owns and holds no secret for scanning. Nothing is kept
// between requests.
//
// Threading: each request makes its own node calls; nothing is shared.

#include <cstdint>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::uint64_t kScanWindow = 2048;

// The query's "start", trimmed, as an unsigned decimal 64-bit number; absent, empty or unreadable
// (a sign, a fraction, an overflow) gives 0.
std::uint64_t requested_scan_start(std::string_view query);
// The largest multiple of kScanWindow not above `start`.
constexpr std::uint64_t aligned_scan_start(std::uint64_t start) { return start & ~(kScanWindow - 1); }
static_assert(kScanWindow == (std::uint64_t{1} << 11) && aligned_scan_start(5000) == 4096);

// GET /api/v1/client-scan/outputs?start=N (other methods 405), no credentials: the window from the
// aligned start, with the node's totals and its best block hash (empty when that hint fails), the
// fixed privacy markers; one node time-out bounds both calls. The window's failure answers 502 with
// the node client's error.
void handle_client_scan_outputs(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
