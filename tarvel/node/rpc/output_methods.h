#pragma once
// The JSON-RPC methods that read transactions and the Murok-native output set, answered by both
// kinds of server: "gettxstatus", "gettransaction", "getrawtransaction", "getmuroknativeoutcount"
// (also "getwalletsynchint"), "getoutputbygidx", "getoutputsrange", "getdecoys" (also
// "getringmembers"), "getrandomkeys" and "getmuroknativekeyimagestatus" (key_image_status.h). Each
// read holds the chain lock shared; a request that reads several items may see a block arrive
// between two reads.
//
// A transaction is looked up in the native pool, then in the transaction index of the stored
// blocks, then in the index of the ring payloads, then among the pool's refusals; otherwise it is
// "not_found" (an answer, not an error).
//
// Limits: a range returns 256 records by default and 2,048 at most; the decoy search asks 11 by
// default and 256 at most, and makes at most max(768 × count, 4096) draws.

#include <cstdint>

#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {

inline constexpr std::uint64_t kDefaultRangeLimit = 256;
inline constexpr std::uint64_t kMaxRangeLimit = 2048;
inline constexpr std::int64_t kDefaultDecoyCount = 11;
inline constexpr std::int64_t kMaxDecoyCount = 256;

void add_output_methods(MethodTable& methods, const NodeServices& services);

}  // namespace tarvel::rpc
