/*
 * Fills the pool of receive addresses and hands them out to payment intents, each in a write
 * transaction of its own. A failed status returned from inside the transaction callback undoes
 * what it wrote, so checks can sit between the inserts. Allocation picks an available row, marks
 * it assigned, records the assignment and creates the intent in one go. The assignment row is then
 * what tells whether an intent's address came from the pool.
 */
#include "tarvel/merchant/store/address_pool.h"

#include <set>

#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/payment_intents.h"

namespace tarvel::merchant {
namespace {

struct PoolRow {
  std::string id;
  std::string wallet_id;
  std::string address;
};

// The wallet's own address, or the refusal of a wallet that is not the merchant's.
common::Result<std::string> merchant_wallet_address(Db db, std::string_view merchant_id, std::string_view wallet_id) {
  auto wallet = get_wallet(db, wallet_id);
  if (!wallet) return common::fail(wallet.error());
  // The empty check stands first because the other two read the record. Unknown, foreign and
  // deleted wallets share one message, so the error does not tell which it was.
  if (!*wallet || (*wallet)->merchant_id != merchant_id || (*wallet)->state == "deleted") {
    return common::fail("address pool wallet {} is not a wallet of merchant {}", wallet_id, merchant_id);
  }
  return (*wallet)->address;
}

}  // namespace

common::Result<std::vector<std::string>> insert_address_pool_rows(Db db, std::string_view merchant_id,
                                                                  std::string_view wallet_id,
                                                                  std::span<const AddressPoolEntry> entries) {
  std::vector<std::string> ids;
  auto inserted = db.atomically([&](Db tx) -> common::Status {
    auto own_address = merchant_wallet_address(tx, merchant_id, wallet_id);
    if (!own_address) return common::fail(own_address.error());
    // Views into the caller's entries, which outlive this call, so no address is copied.
    std::set<std::string_view> listed;
    // Read once, so the whole batch shares one created_at.
    const common::Time now = tx.now();
    for (const AddressPoolEntry& entry : entries) {
      if (common::trim_space(entry.address).empty()) return common::fail("address pool address required");
      if (entry.address == *own_address) {
        return common::fail("address pool address {} is the wallet's own address", entry.address);
      }
      // Checked before the pool query: the first copy is already inserted in this transaction, so
      // a repeat would otherwise be reported as already pooled.
      if (!listed.insert(entry.address).second) {
        return common::fail("address pool address {} is listed twice", entry.address);
      }
      const bool pooled =
          sql::query_one(
              tx, "SELECT 1 FROM address_pool WHERE address = ?1", [](sql::Row&) { return true; }, entry.address)
              .has_value();
      if (pooled) return common::fail("address pool address {} is already pooled", entry.address);
      ids.push_back(new_id("pool"));
      sql::exec(tx,
                "INSERT INTO address_pool (id, merchant_id, wallet_id, address, derived_receive_index, state, "
                "assigned_to, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'available', '', ?6, ?6)",
                ids.back(), merchant_id, wallet_id, entry.address, entry.derived_receive_index, now);
    }
    return {};
  });
  if (!inserted) return common::fail(inserted.error());
  return ids;
}

bool payment_intent_uses_address_pool(Db db, std::string_view intent_id) {
  // A count of 0 and a failed query both end as false, so false alone does not prove that the
  // intent has no pool address.
  auto count = sql::guarded([&]() -> common::Result<std::int64_t> {
    return sql::query_one(
               db, "SELECT COUNT(*) FROM payment_address_assignments WHERE payment_intent_id = ?1 AND state = 'active'",
               [](sql::Row& row) { return row.integer(); }, intent_id)
        .value_or(0);
  });
  return count && *count > 0;
}

common::Result<std::string> allocate_address_and_create_payment_intent(Db db, PaymentIntent intent) {
  std::string pool_id;
  auto created = db.atomically([&](Db tx) -> common::Status {
    // An address already set skips the pool, and pool_id stays empty to say so. Whitespace alone
    // counts as no address.
    if (common::trim_space(intent.address).empty()) {
      // The search spans all wallets of the merchant, so indexes can repeat. With available rows
      // at 7, 3 and 3, the older row at 3 wins; if both came from one batch, their times are equal
      // and the lower rowid decides.
      auto row = sql::query_one(
          tx,
          "SELECT id, wallet_id, address FROM address_pool WHERE merchant_id = ?1 AND "
          "state = 'available' ORDER BY derived_receive_index ASC, created_at ASC, rowid ASC LIMIT 1",
          [](sql::Row& r) {
            return PoolRow{r.text(), r.text(), r.text()};
          },
          intent.merchant_id);
      if (!row) return common::fail(kNotFoundError);
      // Changes this function's own copy; the caller's object does not show the chosen wallet and
      // address.
      intent.wallet_id = row->wallet_id;
      intent.address = row->address;
      const common::Time now = tx.now();
      sql::exec(tx,
                "UPDATE address_pool SET state = 'assigned', assigned_to = ?1, updated_at = ?2 "
                "WHERE id = ?3 AND state = 'available'",
                intent.id, now, row->id);
      sql::exec(
          tx,
          "INSERT INTO payment_address_assignments (id, merchant_id, payment_intent_id, address_pool_id, address, "
          "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)",
          new_id("pa"), intent.merchant_id, intent.id, row->id, row->address, now);
      pool_id = row->id;
    }
    // Comes last, so that a refused intent also undoes the assignment and leaves the pool row
    // available.
    return create_payment_intent(tx, intent);
  });
  if (!created) return common::fail(created.error());
  return pool_id;
}

}  // namespace tarvel::merchant
