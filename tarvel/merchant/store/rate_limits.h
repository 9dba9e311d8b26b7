#pragma once
// Request counting in the database, so limits hold across restarts and across every process that
// shares the file: fixed-window rate-limit buckets, one row per key (the web API's keys are client
// address, path and method), and the pruning of the request-counting tables, which would otherwise
// grow by a row per key ever seen.
//
// A window begins with the first request after the previous one ended (windows are not aligned to
// the clock) and allows `limit` requests; a refused request refreshes the bucket's last-seen time
// but never moves the window's end. The take is one write transaction whose decrement also requires
// a token left, so racers in any process never overdraw a bucket. It fails closed: a take that
// cannot read its bucket, take its token or commit refuses.

#include <cstdint>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/timestamp.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Takes one token from the bucket of `bucket_key`; true when the request may proceed. A window of
// less than one second counts as 60 s; a limit of 0 or less refuses every request of the key.
[[nodiscard]] bool take_rate_limit_token(Db db, std::string_view bucket_key, std::int64_t limit,
                                         common::Duration window);

// Deletes the buckets whose window has ended at `now`: the next request of such a key starts a new
// window with its full limit, as for a key never seen. The number deleted.
[[nodiscard]] common::Result<std::int64_t> prune_rate_limit_buckets(Db db, const common::Time& now);

// Deletes the API keys' per-minute usage counters of windows that began before `before`. The number
// deleted.
[[nodiscard]] common::Result<std::int64_t> prune_api_key_usage(Db db, const common::Time& before);

}  // namespace tarvel::merchant
