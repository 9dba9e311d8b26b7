/*
 * Writes merchants' events to the `events` table and reads them back, as cursor pages for a
 * stream, as a newest-first list, or as a yes-or-no lookup. The inserts and both list queries
 * share one column list, and a single reader turns each row back into an `Event`. Every function
 * runs its SQL inside `sql::guarded` and hands the outcome back as a status or result.
 */
#include "tarvel/merchant/store/events.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

// The order here is binding: `create_event` binds its nine values in it and `read_event` reads
// them in it. A new column has to be added in all three places.
constexpr const char* kEventColumns =
    "id, merchant_id, type, object_type, object_id, payload_json, state, created_at, updated_at";

// The row's calls take no column index, so each reads the next column. Braced initialisers run
// left to right, which keeps the fields in step with `kEventColumns`.
Event read_event(sql::Row& row) {
  return Event{.id = row.text(), .merchant_id = row.text(), .type = row.text(), .object_type = row.text(),
               .object_id = row.text(), .payload_json = row.text(), .state = row.text(), .created_at = row.time(),
               .updated_at = row.time()};
}

}  // namespace

common::Status create_event(Db db, const Event& e) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO events ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", kEventColumns), e.id,
              e.merchant_id, e.type, e.object_type, e.object_id, e.payload_json, e.state, e.created_at, e.updated_at);
    return {};
  });
}

common::Result<std::vector<Event>> list_events_since(Db db, std::string_view merchant_id, const common::Time& since,
                                                     std::string_view after_id, int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<Event>> {
    // The id breaks ties within a second. After the cursor (100, "b"), an event (100, "c") and an
    // event (101, "a") both follow, while (100, "a") does not. The sort must use the same two
    // keys, or a page cut by the limit would lose or repeat events.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM events WHERE merchant_id = ?1 AND "
                                      "(created_at > ?2 OR (created_at = ?2 AND id > ?3)) "
                                      "ORDER BY created_at ASC, id ASC LIMIT ?4",
                                      kEventColumns),
                          read_event, merchant_id, since, after_id, limit > 0 ? limit : kDefaultEventPage);
  });
}

common::Result<std::vector<Event>> list_events(Db db, std::string_view merchant_id, int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<Event>> {
    // LIMIT -1 is SQLite's "no limit".
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM events WHERE merchant_id = ?1 ORDER BY created_at DESC LIMIT ?2", kEventColumns),
        read_event, merchant_id, limit > 0 ? limit : -1);
  });
}

common::Result<bool> has_event_since(Db db, std::string_view merchant_id, std::string_view object_id,
                                     std::string_view type, const common::Time& since) {
  return sql::guarded([&]() -> common::Result<bool> {
    // The constant 1 stands for a found row; what counts is whether the query gave one, so no
    // event is read in full.
    return sql::query_one(
               db,
               "SELECT 1 FROM events WHERE merchant_id = ?1 AND created_at >= ?2 AND object_id = ?3 "
               "AND type = ?4 LIMIT 1",
               [](sql::Row&) { return true; }, merchant_id, since, object_id, type)
        .has_value();
  });
}

}  // namespace tarvel::merchant
