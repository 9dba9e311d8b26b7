/*
 * Stores payment intents, reads them back singly, by page or as the merchant's open ones, and
 * moves their state. The reads share one column list and one row reader, and the insert uses the
 * same list, so the three must agree on the column order. State changes come in two forms: an
 * unconditional update, and a confirmation that takes effect once.
 */
#include "tarvel/merchant/store/payment_intents.h"

#include "common/sqlite/statement.h"
#include "tarvel/merchant/store/paged_query.h"

namespace tarvel::merchant {
namespace {

// The order is a contract with read_intent and with the values bound in create_payment_intent. A
// new column has to be added at the same place in all three, along with one more placeholder in
// the insert.
constexpr const char* kIntentColumns =
    "id, merchant_id, wallet_id, address, amount, currency, order_ref, metadata_json, state, credited_amount, "
    "expires_at, confirmed_at, created_at, updated_at";

// Takes the columns one after another, so the order of these statements decides which field gets
// which value. Swapping two text fields would still compile and would silently mix them up.
PaymentIntent read_intent(sql::Row& row) {
  PaymentIntent p;
  p.id = row.text();
  p.merchant_id = row.text();
  p.wallet_id = row.text();
  p.address = row.text();
  p.amount = row.amount();
  p.currency = row.text();
  p.order_ref = row.text();
  p.metadata_json = row.text();
  p.state = row.text();
  p.credited_amount = row.amount();
  p.expires_at = row.time();
  p.confirmed_at = row.time();
  p.created_at = row.time();
  p.updated_at = row.time();
  return p;
}

}  // namespace

common::Status create_payment_intent(Db db, const PaymentIntent& p) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO payment_intents ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                          "?13, ?14)",
                          kIntentColumns),
              p.id, p.merchant_id, p.wallet_id, p.address, p.amount, p.currency, p.order_ref, p.metadata_json, p.state,
              p.credited_amount, p.expires_at, p.confirmed_at, p.created_at, p.updated_at);
    return {};
  });
}

// A missing id is a success holding an empty optional, so callers must check the result and then
// the optional.
common::Result<std::optional<PaymentIntent>> get_payment_intent(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<PaymentIntent>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM payment_intents WHERE id = ?1", kIntentColumns),
                          read_intent, id);
  });
}

common::Result<ListPage<PaymentIntent>> list_payment_intents_page(Db db, std::string_view merchant_id,
                                                                  const std::optional<ListPosition>& after, int rows) {
  return sql::guarded([&]() -> common::Result<ListPage<PaymentIntent>> {
    return read_page(db, "payment_intents", kIntentColumns, merchant_id, after, rows, read_intent);
  });
}

// Intents created at the same time are ordered by state and then by rowid, which keeps the order
// stable between calls.
common::Result<std::vector<PaymentIntent>> list_open_payment_intents(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<PaymentIntent>> {
    // The condition is written as the open index's own, so that the index serves it.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM payment_intents WHERE merchant_id = ?1 AND "
                                      "state NOT IN ('confirmed', 'expired') ORDER BY created_at DESC, state, rowid",
                                      kIntentColumns),
                          read_intent, merchant_id);
  });
}

// The current state is not part of the condition, so this also overwrites an intent that is
// already confirmed.
common::Status update_payment_intent_state(Db db, std::string_view id, std::string_view state,
                                           std::uint64_t credited_amount, const common::Time& confirmed_at) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "UPDATE payment_intents SET state = ?1, credited_amount = ?2, confirmed_at = ?3, updated_at = ?4 "
              "WHERE id = ?5",
              state, credited_amount, confirmed_at, db.now(), id);
    return {};
  });
}

// The test and the write are a single statement, so two callers cannot both find the intent
// unconfirmed. The first changes one row and gets true; the second matches none, gets false and
// leaves the stored amount and time as they are.
common::Result<bool> confirm_payment_intent(Db db, std::string_view id, std::uint64_t credited_amount,
                                           const common::Time& confirmed_at) {
  return sql::guarded([&]() -> common::Result<bool> {
    return sql::exec(db,
                     "UPDATE payment_intents SET state = 'confirmed', credited_amount = ?1, confirmed_at = ?2, "
                     "updated_at = ?3 WHERE id = ?4 AND state <> 'confirmed'",
                     credited_amount, confirmed_at, db.now(), id) == 1;
  });
}

}  // namespace tarvel::merchant
