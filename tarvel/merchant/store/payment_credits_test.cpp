/*
 * Checks how outputs become credits of a payment intent, through the wallet-level scan and through
 * the address-level report, and how the address pool hands out the addresses that decide which of
 * the two may credit. The fixture stores one wallet for merchant mrc_a; a test adds pool rows
 * where it needs them, creates intents, and then runs the crediting calls. Results are checked
 * twice: by the returned sum or error, and by reading the tables with plain SQL over raw_. Pool
 * rows must exist before an intent with a blank address is created, because the allocation happens
 * in that call.
 */
#include "tarvel/merchant/store/payment_credits.h"

#include <gmock/gmock.h>

#include <limits>

#include "tarvel/merchant/store/address_pool.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

// Builds an output whose txid follows from its gidx, so outputs with different small gidx values
// differ in both. Each byte is the low byte of gidx and the first is then set to 0xAB: gidx 4
// gives ab followed by 31 times 04. The letters in that first byte make the lower-case hex of the
// stored txid visible.
wallet::OwnedOutput output(std::uint64_t gidx, std::uint64_t amount, bool spent = false, bool change = false) {
  wallet::OwnedOutput out;
  out.gidx = gidx;
  out.amount = amount;
  out.txid.fill(static_cast<std::uint8_t>(gidx));
  out.txid[0] = 0xAB;
  out.is_spent = spent;
  out.is_change = change;
  return out;
}

// Fixture with the wallet that intents and pool rows of mrc_a refer to. Its readers query the
// tables directly, so a test sees what was stored and not just what the crediting calls returned.
class PaymentCredits : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    ASSERT_TRUE(create_wallet(
        *store_, WalletRecord{.id = "wal_1", .merchant_id = "mrc_a", .address = "tvlr1main", .state = "active"}));
  }

  // A stored intent of merchant A for `amount`, with `address` (blank: from the pool).
  PaymentIntent intent(std::string id, std::uint64_t amount, std::string address = "tvlr1main") {
    PaymentIntent p{.id = std::move(id),
                    .merchant_id = "mrc_a",
                    .wallet_id = "wal_1",
                    .address = std::move(address),
                    .amount = amount,
                    .currency = "TVL",
                    .state = "awaiting_payment",
                    .created_at = clock_.now(),
                    .updated_at = clock_.now()};
    // EXPECT is used because a gtest ASSERT returns without a value and so compiles only in
    // functions returning void.
    EXPECT_TRUE(allocate_address_and_create_payment_intent(*store_, p).has_value());
    // Returns the stored row and not p, so that an address and wallet filled in from the pool
    // reach the test.
    return *get_payment_intent(*store_, p.id).value();
  }

  std::int64_t count(std::string_view table, std::string_view intent_id) {
    // A table name cannot be a bound parameter, so it is formatted into the SQL; the intent id is
    // bound.
    SQLite::Statement query(*raw_, fmt::format("SELECT COUNT(*) FROM {} WHERE payment_intent_id = ?1", table));
    query.bind(1, std::string(intent_id));
    query.executeStep();
    return query.getColumn(0).getInt64();
  }

  // `columns` of the intent's rows of `table` joined by spaces, oldest first.
  std::vector<std::string> rows_of(std::string_view table, std::string_view columns, std::string_view intent_id) {
    std::vector<std::string> out;
    SQLite::Statement query(
        *raw_, fmt::format("SELECT {} FROM {} WHERE payment_intent_id = ?1 ORDER BY rowid", columns, table));
    query.bind(1, std::string(intent_id));
    while (query.executeStep()) {
      std::string row;
      // An empty column still adds its separator, so an event without metadata reads with a
      // trailing space, as in "credited_outputs_scanned 1200 ".
      for (int i = 0; i < query.getColumnCount(); ++i) row += (i > 0 ? " " : "") + query.getColumn(i).getString();
      out.push_back(std::move(row));
    }
    return out;
  }
  std::vector<std::string> reconciliations(std::string_view intent_id) {
    return rows_of("payment_reconciliations", "state, expected_amount, credited_amount, delta_amount", intent_id);
  }
  std::vector<std::string> events(std::string_view intent_id) {
    return rows_of("payment_intent_events", "kind, amount, metadata_json", intent_id);
  }

  // A failed ASSERT here ends this helper but not the calling test, which runs on and is reported
  // as failed.
  void pool(std::vector<AddressPoolEntry> entries) {
    auto added = insert_address_pool_rows(*store_, "mrc_a", "wal_1", entries);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
};

// Each filter has one output that only it would drop: 900 is spent, 300 is change and the third
// has amount 0. What stays is 500 + 700 = 1200, which is 800 short of the intent's 2000, hence the
// delta of -800. The second scan adds no credit, yet appends another reconciliation and event.
TEST_F(PaymentCredits, AWalletScanCreditsEachUnspentPaymentOnce) {
  const PaymentIntent first = intent("pi_1", 2000);
  const std::vector<wallet::OwnedOutput> outputs = {output(1, 900, /*spent=*/true),
                                                    output(2, 300, false, /*change=*/true), output(3, 0),
                                                    output(4, 500), output(5, 700)};
  EXPECT_EQ(record_payment_output_credits(*store_, &first, outputs), 1200u);
  EXPECT_EQ(record_payment_output_credits(*store_, &first, outputs), 1200u) << "a repeat scan credits nothing new";
  EXPECT_EQ(count("payment_credits", "pi_1"), 2);
  EXPECT_THAT(reconciliations("pi_1"), ElementsAre("partial 2000 1200 -800", "partial 2000 1200 -800"));
  EXPECT_THAT(events("pi_1"), ElementsAre("credited_outputs_scanned 1200 ", "credited_outputs_scanned 1200 "));

  // The output with gidx 4 stands for the stored form of a wallet-level credit. Both chain flags
  // are 0 here, whereas a credit from an address-level report has the output flag set to 1.
  SQLite::Statement credit(*raw_,
                           "SELECT id, merchant_id, wallet_id, txid, amount, amount_source, "
                           "chain_output_verified, chain_amount_verified, state, credited_at FROM "
                           "payment_credits WHERE gidx = 4");
  ASSERT_TRUE(credit.executeStep());
  EXPECT_THAT(credit.getColumn(0).getString(), ::testing::StartsWith("cred_"));
  EXPECT_EQ(
      fmt::format("{} {} {} {} {} {} {} {}", credit.getColumn(1).getString(), credit.getColumn(2).getString(),
                  credit.getColumn(3).getString(), credit.getColumn(4).getInt64(), credit.getColumn(5).getString(),
                  credit.getColumn(6).getInt(), credit.getColumn(7).getInt(), credit.getColumn(8).getString()),
      "mrc_a wal_1 ab04040404040404040404040404040404040404040404040404040404040404 500 trusted_local_scanner 0 0 "
      "credited");
  EXPECT_EQ(credit.getColumn(9).getInt64(), testing::kTestNow.unix_seconds());

  // Another intent of the merchant gains nothing from outputs credited already.
  const PaymentIntent second = intent("pi_2", 2000);
  // The credits stay with pi_1, so the sum for pi_2 is 0, and a sum of 0 writes neither a
  // reconciliation nor an event.
  EXPECT_EQ(record_payment_output_credits(*store_, &second, outputs), 0u);
  EXPECT_THAT(reconciliations("pi_2"), ::testing::IsEmpty());
  EXPECT_THAT(events("pi_2"), ::testing::IsEmpty());
  EXPECT_EQ(record_payment_output_credits(*store_, nullptr, outputs), 0u);
}

// The same payment of 1200 is held against an amount above, equal to and below it. The delta is
// credited minus expected: 1200 - 1500 = -300, then 0, then 1200 - 1000 = 200.
TEST_F(PaymentCredits, ReconciliationsCompareTheSumWithTheAmount) {
  const std::vector<wallet::OwnedOutput> paid = {output(1, 1200)};
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1500, "partial 1500 1200 -300"}, {1200, "exact 1200 1200 0"}, {1000, "overpaid 1000 1200 200"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PaymentIntent p = intent(fmt::format("pi_{}", i), cases[i].first);
    // The cases share one output, and a merchant can have it credited once. Without this delete
    // the second intent would gain nothing, its sum would be 0 and no reconciliation would be
    // written.
    raw_->exec("DELETE FROM payment_credits");
    EXPECT_EQ(record_payment_output_credits(*store_, &p, paid), 1200u);
    EXPECT_THAT(reconciliations(p.id), ElementsAre(cases[i].second));
  }
}

TEST_F(PaymentCredits, ASumBeyondSqlsRangeSaturatesInsteadOfReadingZero) {
  const PaymentIntent p = intent("pi_1", 1000);
  // Two halves of 2^62 add up to 2^63, one more than a signed 64-bit integer holds. Each amount
  // can be stored by itself; only the sum goes over and is held at 2^63-1.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 62;
  const std::vector<wallet::OwnedOutput> huge = {output(1, kHalf), output(2, kHalf)};
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(record_payment_output_credits(*store_, &p, huge), kLargest);
  EXPECT_EQ(sum_payment_credits(*store_, "pi_1"), kLargest);
  EXPECT_THAT(reconciliations("pi_1"), ElementsAre(fmt::format("overpaid 1000 {} {}", kLargest, kLargest - 1000)));
}

// The blanks around the address and txid must be gone before the match and in what is stored, as
// the metadata and the scanner row show. Repeating the report leaves one row in each table, while
// reconciliations and events grow to two.
TEST_F(PaymentCredits, AnAddressLevelReportIsKeptOnceAndReconciledEachTime) {
  const PaymentIntent p = intent("pi_1", 5000, "tvlr1main");
  const ScannerOutputReport report{
      .receive_address = " tvlr1main ", .subaddress_index = 3, .txid = " ab12 ", .gidx = 42, .amount = 3000};
  for (int i = 0; i < 2; ++i) {
    const AddressLevelCredit credit = record_address_level_payment_output(*store_, &p, report);
    EXPECT_FALSE(credit.error);
    EXPECT_EQ(credit.credited, 3000u);
  }
  EXPECT_EQ(count("payment_scanner_outputs", "pi_1"), 1);
  EXPECT_EQ(count("payment_credits", "pi_1"), 1);
  EXPECT_THAT(reconciliations("pi_1"), ElementsAre("partial 5000 3000 -2000", "partial 5000 3000 -2000"));
  const std::string metadata = R"({"receive_address":"tvlr1main","txid":"ab12","gidx":42})";
  EXPECT_THAT(events("pi_1"), ElementsAre("address_level_output_credited 3000 " + metadata,
                                          "address_level_output_credited 3000 " + metadata));
  // The two flags are joined without a space, so "10" means that the output is marked verified and
  // its amount is not.
  EXPECT_EQ(raw_->execAndGet("SELECT receive_address || ' ' || subaddress_index || ' ' || txid || ' ' || "
                             "amount_source || ' ' || chain_output_verified || chain_amount_verified || ' ' || state "
                             "FROM payment_scanner_outputs")
                .getString(),
            "tvlr1main 3 ab12 trusted_local_scanner 10 credited");
  EXPECT_EQ(raw_->execAndGet("SELECT amount_source || ' ' || chain_output_verified || chain_amount_verified "
                             "FROM payment_credits")
                .getString(),
            "trusted_local_scanner 10");

  // The same output for an intent with no address of its own is dropped by the merchant-wide rule.
  PaymentIntent open = p;
  // Stored through create_payment_intent, which inserts the row as given. The allocating call
  // would look for a pool address for the blank one, and this case needs an intent with neither an
  // own address nor an assignment, so that any receive address is accepted.
  open.id = "pi_open";
  open.address = "";
  ASSERT_TRUE(create_payment_intent(*store_, open));
  EXPECT_EQ(record_address_level_payment_output(*store_, &open, report).credited, 0u);
  EXPECT_EQ(count("payment_scanner_outputs", "pi_open"), 0);
}

// The credit of 700 made first tells two kinds of refusal apart: an address mismatch answers the
// sum so far, while missing fields answer 0 even for an intent that already has credits.
TEST_F(PaymentCredits, AddressLevelRefusals) {
  const PaymentIntent own = intent("pi_own", 5000, "tvlr1main");
  ASSERT_FALSE(record_address_level_payment_output(
                   *store_, &own, {.receive_address = "tvlr1main", .txid = "aa", .gidx = 1, .amount = 700})
                   .error);
  pool({{"tvlr1pool", 1}});
  const PaymentIntent pooled = intent("pi_pool", 5000, "");

  struct Case {
    const PaymentIntent* intent;
    ScannerOutputReport report;
    std::uint64_t credited;
    std::string error;
  };
  // The blank address and the tab-only txid show that trimming comes before the check for required
  // fields. TVLR1MAIN differs from the intent's address only in case and is still refused. For the
  // pooled intent the assignment decides, so even the address of its wallet does not match.
  const std::vector<Case> cases = {
      {nullptr, {.receive_address = "a", .txid = "t", .amount = 1}, 0, "payment intent required"},
      {&own, {.receive_address = " ", .txid = "t", .amount = 1}, 0, "receive_address, txid and amount are required"},
      {&own, {.receive_address = "a", .txid = "\t", .amount = 1}, 0, "receive_address, txid and amount are required"},
      {&own, {.receive_address = "a", .txid = "t", .amount = 0}, 0, "receive_address, txid and amount are required"},
      {&own,
       {.receive_address = "TVLR1MAIN", .txid = "bb", .amount = 1},
       700,
       "scanner output address does not match payment intent address"},
      {&pooled,
       {.receive_address = "tvlr1main", .txid = "bb", .amount = 1},
       0,
       "scanner output address does not match payment intent assignment"},
  };
  for (const Case& c : cases) {
    const AddressLevelCredit credit = record_address_level_payment_output(*store_, c.intent, c.report);
    ASSERT_TRUE(credit.error) << c.error;
    EXPECT_EQ(credit.error->message(), c.error);
    EXPECT_EQ(credit.credited, c.credited) << c.error;
  }
  // Just the accepted report from the start is stored; the refused ones left no credit and no
  // scanner row.
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM payment_credits").getInt(), 1);
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM payment_scanner_outputs").getInt(), 1);
}

TEST_F(PaymentCredits, PoolIntentsTakeAddressesByIndexAndOnlyAddressLevelCredits) {
  // Given out of index order, so that taking tvlr1two first proves the choice goes by the lowest
  // index and not by insertion.
  pool({{"tvlr1five", 5}, {"tvlr1two", 2}});
  const PaymentIntent first = intent("pi_1", 1000, " ");
  EXPECT_EQ(first.address, "tvlr1two");
  EXPECT_EQ(first.wallet_id, "wal_1");
  EXPECT_TRUE(payment_intent_uses_address_pool(*store_, "pi_1"));
  EXPECT_FALSE(payment_intent_uses_address_pool(*store_, "pi_none"));
  EXPECT_EQ(
      raw_->execAndGet("SELECT state || ' ' || assigned_to FROM address_pool WHERE address = 'tvlr1two'").getString(),
      "assigned pi_1");
  EXPECT_EQ(raw_->execAndGet("SELECT merchant_id || ' ' || address || ' ' || state FROM payment_address_assignments "
                             "WHERE payment_intent_id = 'pi_1'")
                .getString(),
            "mrc_a tvlr1two active");

  const std::vector<wallet::OwnedOutput> outputs = {output(1, 600)};
  // The scan finds 600 for the wallet but credits nothing, because the intent is on a pool
  // address; the metric records the skip.
  EXPECT_EQ(record_payment_output_credits(*store_, &first, outputs), 0u);
  EXPECT_EQ(count("payment_credits", "pi_1"), 0);
  EXPECT_EQ(metrics_snapshot(*store_).at(std::string(kPoolRequiresIndexMetric)), 1);
  const AddressLevelCredit credit = record_address_level_payment_output(
      *store_, &first, {.receive_address = "tvlr1two", .txid = "cc", .gidx = 1, .amount = 600});
  EXPECT_FALSE(credit.error);
  EXPECT_EQ(credit.credited, 600u);
  // Still a skip: the 600 answered here is the sum of the address-level credit above. Had the scan
  // credited its own output as well, the sum would be 1200.
  EXPECT_EQ(record_payment_output_credits(*store_, &first, outputs), 600u);

  EXPECT_EQ(intent("pi_2", 1000, "").address, "tvlr1five");
  // The pool is empty now: the allocation fails and leaves nothing behind.
  PaymentIntent third{.id = "pi_3", .merchant_id = "mrc_a", .amount = 1000, .state = "awaiting_payment"};
  // The intent row must be missing too after the failure, otherwise an intent would exist that has
  // no address to be paid on.
  auto refused = allocate_address_and_create_payment_intent(*store_, third);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kNotFoundError));
  EXPECT_FALSE(get_payment_intent(*store_, "pi_3").value());
  EXPECT_EQ(count("payment_address_assignments", "pi_3"), 0);

  // An intent that brings its address leaves the pool alone.
  third.address = "tvlr1given";
  // The answer is the empty string, as no pool address was assigned, and pi_3 can now be stored
  // because the refused attempt left no row with its id.
  EXPECT_EQ(allocate_address_and_create_payment_intent(*store_, third).value(), "");
  EXPECT_FALSE(payment_intent_uses_address_pool(*store_, "pi_3"));
}

// Most refused batches begin with a valid entry, so a row written before the faulty one was
// noticed would show in the count.
TEST_F(PaymentCredits, PoolRowsAreAddedWholeOrNotAtAll) {
  // Sets up the refusals: a wallet of another merchant, a deleted wallet of the right merchant,
  // and an address already pooled by mrc_b, which mrc_a may not pool again.
  ASSERT_TRUE(create_wallet(*store_, WalletRecord{.id = "wal_b", .merchant_id = "mrc_b", .address = "tvlr1b"}));
  ASSERT_TRUE(create_wallet(*store_, WalletRecord{.id = "wal_gone", .merchant_id = "mrc_a", .address = "tvlr1g"}));
  ASSERT_TRUE(delete_wallet(*store_, "mrc_a", "wal_gone"));
  ASSERT_TRUE(insert_address_pool_rows(*store_, "mrc_b", "wal_b", std::vector<AddressPoolEntry>{{"tvlr1taken", 0}}));

  struct Case {
    std::string wallet_id;
    std::vector<AddressPoolEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wal_b", {{"tvlr1x", 1}}, "address pool wallet wal_b is not a wallet of merchant mrc_a"},
      {"wal_none", {{"tvlr1x", 1}}, "address pool wallet wal_none is not a wallet of merchant mrc_a"},
      {"wal_gone", {{"tvlr1x", 1}}, "address pool wallet wal_gone is not a wallet of merchant mrc_a"},
      {"wal_1", {{"tvlr1x", 1}, {"tvlr1main", 2}}, "address pool address tvlr1main is the wallet's own address"},
      {"wal_1", {{"tvlr1x", 1}, {"tvlr1y", 2}, {"tvlr1x", 3}}, "address pool address tvlr1x is listed twice"},
      {"wal_1", {{"tvlr1x", 1}, {"tvlr1taken", 2}}, "address pool address tvlr1taken is already pooled"},
      {"wal_1", {{"tvlr1x", 1}, {" ", 2}}, "address pool address required"},
  };
  for (const Case& c : cases) {
    auto refused = insert_address_pool_rows(*store_, "mrc_a", c.wallet_id, c.entries);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // The one row is tvlr1taken from the setup, so none of the refused batches left its valid
  // entries behind.
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM address_pool").getInt(), 1);

  // Rows are stored in the order given, 30, 10, 20, but assigned by index, so the three intents
  // below get the addresses of 10, 20 and 30.
  pool({{"tvlr1c", 30}, {"tvlr1a", 10}, {"tvlr1b2", 20}});
  std::vector<std::string> rows;
  SQLite::Statement query(*raw_,
                          "SELECT id, address, derived_receive_index, state, assigned_to, created_at, "
                          "updated_at FROM address_pool WHERE merchant_id = 'mrc_a' ORDER BY rowid");
  while (query.executeStep()) {
    EXPECT_THAT(query.getColumn(0).getString(), ::testing::StartsWith("pool_"));
    EXPECT_EQ(query.getColumn(5).getInt64(), testing::kTestNow.unix_seconds());
    EXPECT_EQ(query.getColumn(6).getInt64(), testing::kTestNow.unix_seconds());
    rows.push_back(fmt::format("{} {} {} [{}]", query.getColumn(1).getString(), query.getColumn(2).getInt64(),
                               query.getColumn(3).getString(), query.getColumn(4).getString()));
  }
  EXPECT_THAT(rows, ElementsAre("tvlr1c 30 available []", "tvlr1a 10 available []", "tvlr1b2 20 available []"));
  EXPECT_EQ(intent("pi_1", 1, "").address, "tvlr1a");
  EXPECT_EQ(intent("pi_2", 1, "").address, "tvlr1b2");
  EXPECT_EQ(intent("pi_3", 1, "").address, "tvlr1c");
}

TEST(PaymentCreditMetadata, TextsAreJsonStrings) {
  EXPECT_EQ(address_output_metadata("tvlr1\"a\\b<", "ab\ncd\x01", 7),
            R"({"receive_address":"tvlr1\"a\\b\u003c","txid":"ab\ncd\u0001","gidx":7})");
  EXPECT_EQ(address_output_metadata("", "\xff", 18446744073709551615u),
            R"({"receive_address":"","txid":"\ufffd","gidx":18446744073709551615})");
}

}  // namespace
}  // namespace tarvel::merchant
