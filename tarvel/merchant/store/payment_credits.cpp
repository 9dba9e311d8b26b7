/*
 * Turns outputs found for a payment intent into credit rows and derives the rest from those rows:
 * the credited sum is read back from the table, and a reconciliation and an event are appended
 * beside it in the same transaction. There are two ways in, a list of wallet outputs for intents
 * without a pool address and a single reported output whose address is matched first. The helpers
 * that raise rely on the guarded or atomic block around them to turn a failure into an error.
 */
#include "tarvel/merchant/store/payment_credits.h"

#include <algorithm>
#include <limits>

#include "common/hex.h"
#include "common/json_writer.h"
#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/address_pool.h"
#include "tarvel/merchant/store/metrics.h"

namespace tarvel::merchant {
namespace {

// SQLite integers are signed 64-bit, so this is the largest amount a column can hold.
constexpr auto kLargestAmount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Compares `b` with the room left before adding, so the sum cannot wrap. With `a` 5 below the
// limit, a `b` of 3 is added and a `b` of 6 gives the limit. `a` is a running total that starts at
// 0 and so stays within the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kLargestAmount - std::min(a, kLargestAmount) ? kLargestAmount : a + b;
}

// The sum of the intent's "credited" credits. Raises on a database error.
std::uint64_t credited_sum(Db db, std::string_view intent_id) {
  std::uint64_t total = 0;
  // The amounts are added in C++ because SQL's SUM over integers fails with an overflow error past
  // 2^63-1, where this total stops at the limit.
  const auto amounts =
      sql::query_all(db, "SELECT amount FROM payment_credits WHERE payment_intent_id = ?1 AND state = 'credited'",
                     [](sql::Row& row) { return row.amount(); }, intent_id);
  for (std::uint64_t amount : amounts) total = saturating_add(total, amount);
  return total;
}

// Appends the reconciliation of `credited` against the intent's amount. Raises on a failure.
void append_reconciliation(Db db, const PaymentIntent& intent, std::uint64_t credited, const common::Time& now) {
  // Both sides are cut to the same limit before they are compared, so they also fit the signed
  // columns.
  const std::uint64_t expected = std::min(intent.amount, kLargestAmount);
  credited = std::min(credited, kLargestAmount);
  // For an intent of 1000, credits of 1000 are exact with delta 0, 400 are partial with -600, and
  // 1200 are overpaid with 200.
  const char* state = credited == expected ? "exact" : credited < expected ? "partial" : "overpaid";
  // Both lie in [0, 2^63-1], so the difference fits a signed 64-bit integer.
  const std::int64_t delta = static_cast<std::int64_t>(credited) - static_cast<std::int64_t>(expected);
  // Adds a row each time and updates none, so earlier reconciliations remain with the sums of
  // their time.
  sql::exec(db,
            "INSERT INTO payment_reconciliations (id, merchant_id, payment_intent_id, state, expected_amount, "
            "credited_amount, delta_amount, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
            new_id("rec"), intent.merchant_id, intent.id, state, expected, credited, delta, now);
}

// Appends an event of the intent. Raises on a failure.
void append_intent_event(Db db, const PaymentIntent& intent, std::string_view kind, std::uint64_t amount,
                         std::string_view metadata_json, const common::Time& now) {
  // The amount can come straight from a scanner report, so it is cut to the limit here.
  sql::exec(db,
            "INSERT INTO payment_intent_events (id, merchant_id, payment_intent_id, kind, amount, "
            "metadata_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            new_id("pievt"), intent.merchant_id, intent.id, kind, std::min(amount, kLargestAmount), metadata_json,
            now);
}

}  // namespace

std::uint64_t sum_payment_credits(Db db, std::string_view intent_id) {
  // A database error gives 0, the same answer as an intent without credits, so this cannot tell
  // the two apart.
  return sql::guarded([&]() -> common::Result<std::uint64_t> { return credited_sum(db, intent_id); }).value_or(0);
}

// Returns the sum of the intent's credits, earlier ones included, not just what this call added.
common::Result<std::uint64_t> record_payment_output_credits(Db db, const PaymentIntent* intent,
                                                            std::span<const wallet::OwnedOutput> outputs) {
  if (intent == nullptr) return 0;
  // Nothing below looks at the address an output was paid to, so an intent with a pool address
  // gets no credit this way. The metric is set to 1, and the sum so far is returned as a success.
  if (payment_intent_uses_address_pool(db, intent->id)) {
    record_metric(db, kPoolRequiresIndexMetric, 1);
    return sum_payment_credits(db, intent->id);
  }
  std::uint64_t sum = 0;
  auto recorded = db.atomically([&](Db tx) -> common::Status {
    const common::Time now = tx.now();
    for (const wallet::OwnedOutput& output : outputs) {
      // This only keeps new credits from being written: an output credited while unspent keeps its
      // credit after it is spent.
      if (output.is_spent || output.is_change || output.amount == 0) continue;
      // The id is new on each call, so it cannot mark a repeat. OR IGNORE skips a row only where
      // it breaks a uniqueness rule on the other columns.
      sql::exec(tx,
                "INSERT OR IGNORE INTO payment_credits (id, merchant_id, payment_intent_id, wallet_id, txid, gidx, "
                "amount, state, credited_at, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'credited', ?8, ?8, ?8)",
                new_id("cred"), intent->merchant_id, intent->id, intent->wallet_id, common::to_hex(output.txid),
                output.gidx, output.amount, now);
    }
    // Read through `tx`, so the rows just inserted are counted.
    sum = credited_sum(tx, intent->id);
    // An intent without credits gets no rows. Once it has one, each scan appends a reconciliation
    // and an event, even when it finds nothing new.
    if (sum > 0) {
      append_reconciliation(tx, *intent, sum, now);
      append_intent_event(tx, *intent, "credited_outputs_scanned", sum, "", now);
    }
    return {};
  });
  // `sum` may already be set when a later insert fails, so it counts only once the block has
  // succeeded.
  if (!recorded) return common::fail(recorded.error());
  return sum;
}

// Credits one reported output after matching its address with the intent. A mismatch returns the
// error together with the sum so far; a missing intent, incomplete input or a failed write returns
// the error alone.
AddressLevelCredit record_address_level_payment_output(Db db, const PaymentIntent* intent,
                                                       const ScannerOutputReport& report) {
  if (intent == nullptr) return {.error = common::Error("payment intent required")};
  // The checks and inserts below use these trimmed views, not the report's own fields.
  const std::string_view address = common::trim_space(report.receive_address);
  const std::string_view txid = common::trim_space(report.txid);
  if (address.empty() || txid.empty() || report.amount == 0) {
    return {.error = common::Error("receive_address, txid and amount are required")};
  }
  // For a pool intent the active assignments decide, and the address in the intent itself is not
  // consulted.
  if (payment_intent_uses_address_pool(db, intent->id)) {
    auto assigned = sql::guarded([&]() -> common::Result<std::int64_t> {
      return sql::query_one(
                 db,
                 "SELECT COUNT(*) FROM payment_address_assignments WHERE payment_intent_id = ?1 "
                 "AND state = 'active' AND address = ?2",
                 [](sql::Row& row) { return row.integer(); }, intent->id, address)
          .value_or(0);
    });
    // A failed query is refused like a count of 0, so a database error does not lead to a credit.
    if (!assigned || *assigned == 0) {
      return {.credited = sum_payment_credits(db, intent->id),
              .error = common::Error("scanner output address does not match payment intent assignment")};
    }
  } else if (!common::trim_space(intent->address).empty() && intent->address != address) {
    return {.credited = sum_payment_credits(db, intent->id),
            .error = common::Error("scanner output address does not match payment intent address")};
  }

  std::uint64_t sum = 0;
  auto recorded = db.atomically([&](Db tx) -> common::Status {
    const common::Time now = tx.now();
    // Keeps the reported address and subaddress index, which the credit row below does not hold.
    sql::exec(tx,
              "INSERT OR IGNORE INTO payment_scanner_outputs (id, merchant_id, payment_intent_id, wallet_id, "
              "receive_address, subaddress_index, txid, gidx, amount, amount_source, chain_output_verified, "
              "chain_amount_verified, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
              "'trusted_local_scanner', 1, 0, 'credited', ?10, ?10)",
              new_id("scanout"), intent->merchant_id, intent->id, intent->wallet_id, address, report.subaddress_index,
              txid, report.gidx, report.amount, now);
    sql::exec(tx,
              "INSERT OR IGNORE INTO payment_credits (id, merchant_id, payment_intent_id, wallet_id, txid, gidx, "
              "amount, amount_source, chain_output_verified, chain_amount_verified, state, credited_at, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'trusted_local_scanner', 1, 0, 'credited', ?8, ?8, ?8)",
              new_id("cred"), intent->merchant_id, intent->id, intent->wallet_id, txid, report.gidx, report.amount,
              now);
    // Runs for each accepted report, a repeated one too. The reconciliation takes the whole sum,
    // while the event takes this report's amount: a second output of 300 after one of 700 gives
    // 1000 and 300.
    sum = credited_sum(tx, intent->id);
    append_reconciliation(tx, *intent, sum, now);
    append_intent_event(tx, *intent, "address_level_output_credited", report.amount,
                        address_output_metadata(address, txid, report.gidx), now);
    return {};
  });
  if (!recorded) return {.error = recorded.error()};
  return {.credited = sum};
}

std::string address_output_metadata(std::string_view receive_address, std::string_view txid, std::uint64_t gidx) {
  common::JsonWriter writer;
  writer.begin_object().field("receive_address", receive_address).field("txid", txid).field("gidx", gidx).end_object();
  // If the writer fails, the event still gets valid JSON, an empty object.
  return writer.finish().value_or("{}");
}

}  // namespace tarvel::merchant
