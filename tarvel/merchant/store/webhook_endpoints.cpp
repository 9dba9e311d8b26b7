/*
 * Stores webhook endpoints with their secrets sealed in the table and plain in memory. An insert
 * seals the secret first and then writes the row. Both lookups go through one row reader that
 * opens the secret again, so callers handle only plain secrets.
 */
#include "tarvel/merchant/store/webhook_endpoints.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

// The insert binds its values, and the reader takes its columns, in exactly this order. A new
// column has to go in at the same place in all three.
constexpr const char* kEndpointColumns = "id, merchant_id, url, secret, event_filter, state, created_at, updated_at";

// A reader of rows whose secret is opened with the store's key; a secret that cannot be opened
// fails the read.
auto endpoint_reader(const Db& db) {
  // The lambda holds `db` by reference, so it may only be used while the caller's `db` lives; both
  // lookups finish with it before they return.
  return [&db](sql::Row& row) {
    // Braced initialisers run left to right, so each call takes the next column.
    WebhookEndpoint e{.id = row.text(), .merchant_id = row.text(), .url = row.text(), .secret = row.text(),
                      .event_filter = row.text(), .state = row.text(), .created_at = row.time(),
                      .updated_at = row.time()};
    auto secret = db.data_key().open(kSealedWebhookSecret, e.secret);
    // One secret that fails to open ends a whole listing; the row is not skipped.
    if (!secret) throw sql::Failure{secret.error()};
    e.secret.assign(secret->view());
    return e;
  };
}

}  // namespace

common::Status create_webhook_endpoint(Db db, const WebhookEndpoint& e) {
  auto secret = db.data_key().seal(kSealedWebhookSecret, e.secret);
  if (!secret) return common::fail(secret.error());
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO webhook_endpoints ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          kEndpointColumns),
              e.id, e.merchant_id, e.url, *secret, e.event_filter, e.state, e.created_at, e.updated_at);
    return {};
  });
}

common::Result<std::vector<WebhookEndpoint>> list_webhook_endpoints(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<WebhookEndpoint>> {
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM webhook_endpoints WHERE merchant_id = ?1 AND state = 'active' "
                                      "ORDER BY created_at DESC",
                                      kEndpointColumns),
                          endpoint_reader(db), merchant_id);
  });
}

common::Result<std::optional<WebhookEndpoint>> get_webhook_endpoint(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<WebhookEndpoint>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM webhook_endpoints WHERE id = ?1", kEndpointColumns),
                          endpoint_reader(db), id);
  });
}

}  // namespace tarvel::merchant
