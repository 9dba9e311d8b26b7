/*
 * Spends tokens from per-key counter rows and deletes rows that have outlived their use. A take
 * creates the row if it is absent, reads it back, refills it once its window is over and then
 * decrements it, all in one transaction and with one reading of the clock. The decrement decides
 * the answer, not the earlier read.
 */
#include "tarvel/merchant/store/rate_limits.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

constexpr std::int64_t kDefaultWindowSeconds = 60;

struct Bucket {
  double tokens = 0;
  std::int64_t reset_at = 0;
};

}  // namespace

bool take_rate_limit_token(Db db, std::string_view bucket_key, std::int64_t limit, common::Duration window) {
  const std::int64_t now = sql::unix_seconds(db.now());
  std::int64_t window_seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // The cast drops fractions, so 999 ms becomes 0 and falls back to the default, while 1999 ms
  // counts as 1 s.
  if (window_seconds <= 0) window_seconds = kDefaultWindowSeconds;
  const auto full = static_cast<double>(limit);

  bool allowed = false;
  auto taken = db.atomically([&](Db tx) -> common::Status {
    // A failure to create or reset the bucket is left to the read and the decrement to decide.
    sql::exec_ignoring(tx,
                       "INSERT INTO rate_limit_buckets (bucket_key, tokens, reset_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(bucket_key) DO NOTHING",
                       bucket_key, full, now + window_seconds, now);
    auto bucket = sql::query_one(
        tx, "SELECT tokens, reset_at FROM rate_limit_buckets WHERE bucket_key = ?1",
        [](sql::Row& row) {
          return Bucket{row.real(), row.integer()};
        },
        bucket_key);
    if (!bucket) return common::fail("rate limit bucket {} could not be read", bucket_key);
    double tokens = bucket->tokens;
    // An existing bucket takes up a changed `limit` or `window` only here, since the insert above
    // leaves its row alone.
    if (now >= bucket->reset_at) {
      sql::exec_ignoring(tx,
                         "UPDATE rate_limit_buckets SET tokens = ?1, reset_at = ?2, updated_at = ?3 "
                         "WHERE bucket_key = ?4",
                         full, now + window_seconds, now, bucket_key);
      tokens = full;
    }
    if (tokens <= 0) {
      sql::exec_ignoring(tx, "UPDATE rate_limit_buckets SET updated_at = ?1 WHERE bucket_key = ?2", now, bucket_key);
      return {};
    }
    // One changed row means that a token was taken. With a limit of 10, the first take of a window
    // leaves 9.
    allowed = sql::exec(tx,
                        "UPDATE rate_limit_buckets SET tokens = tokens - 1, updated_at = ?1 "
                        "WHERE bucket_key = ?2 AND tokens > 0",
                        now, bucket_key) == 1;
    return {};
  });
  // `allowed` is set before the commit, so `taken` must hold too.
  return taken && allowed;
}

common::Result<std::int64_t> prune_rate_limit_buckets(Db db, const common::Time& now) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // The same boundary as the refill in take_rate_limit_token: a window is over at the second
    // `reset_at` itself.
    return sql::exec(db, "DELETE FROM rate_limit_buckets WHERE reset_at <= ?1", now);
  });
}

common::Result<std::int64_t> prune_api_key_usage(Db db, const common::Time& before) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    return sql::exec(db, "DELETE FROM api_key_usage_counters WHERE window_start < ?1", before);
  });
}

}  // namespace tarvel::merchant
