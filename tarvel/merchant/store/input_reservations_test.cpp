/*
 * Follows reservations through their life: made, skipped on conflict, moved by transfer, attempt
 * or txid, expired, and made again once the output is free. The helpers build small outputs and
 * print the table as "gidx state" lines in insertion order, so one comparison shows both what
 * changed and what stayed. The last two tests bring in transfer attempts, whose states are
 * canonicalised while reservation states are kept as given. Expiry is driven by the fixture's
 * clock and by direct edits of the rows.
 */
#include "tarvel/merchant/store/input_reservations.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/transfer_attempts.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The index is also the second byte of the key image, so a stored row can be traced to its output:
// index 3 gives "ab03".
wallet::OwnedOutput output(std::uint64_t gidx, std::uint64_t amount = 1000) {
  wallet::OwnedOutput out;
  out.gidx = gidx;
  out.amount = amount;
  out.key_image = {0xAB, static_cast<std::uint8_t>(gidx)};
  return out;
}

class InputReservations : public testing::StoreTest {
 protected:
  // "gidx state" of every reservation of the wallet, oldest first.
  std::vector<std::string> rows(std::string_view wallet_id = "wal_1") {
    std::vector<std::string> out;
    // Sorting by rowid keeps a line in its place when its state changes, so the expected lists
    // below differ only where an update reached.
    SQLite::Statement query(*raw_, "SELECT gidx, state FROM input_reservations WHERE wallet_id = ?1 ORDER BY rowid");
    query.bind(1, std::string(wallet_id));
    while (query.executeStep()) out.push_back(query.getColumn(0).getString() + " " + query.getColumn(1).getString());
    return out;
  }
  // The transfer is "tr_1" whichever wallet, attempt or txid is given, so an update by transfer
  // reaches the reservations of all these calls.
  std::vector<std::string> reserve(std::vector<std::uint64_t> gidxs, std::string_view attempt = "att_1",
                                   std::string_view txid = "tx_1", std::string_view wallet_id = "wal_1") {
    std::vector<wallet::OwnedOutput> outputs;
    for (std::uint64_t gidx : gidxs) outputs.push_back(output(gidx));
    return create_output_reservations(*store_, wallet_id, "tr_1", attempt, txid, outputs, std::chrono::minutes(30))
        .value();
  }
  // The state is part of the search because one output can have several reservations over time,
  // finished ones included.
  std::string id_of(std::uint64_t gidx, std::string_view state) {
    SQLite::Statement query(*raw_, "SELECT reservation_id FROM input_reservations WHERE gidx = ?1 AND state = ?2");
    query.bind(1, static_cast<std::int64_t>(gidx));
    query.bind(2, std::string(state));
    return query.executeStep() ? query.getColumn(0).getString() : "";
  }
};

TEST_F(InputReservations, AnOutputWithAnActiveReservationIsSkipped) {
  ASSERT_EQ(reserve({2}, "att_0", "tx_0").size(), 1u);
  // The spaces are trimmed before the lookup. "broadcasted" is still active, so output 2 stays
  // held for the next call.
  EXPECT_TRUE(update_reservations_for_tx(*store_, " tx_0 ", "broadcasted"));

  const auto ids = reserve({1, 2, 3});
  // Output 2 is passed over without an error, and the two ids come in the order of the outputs
  // asked for.
  EXPECT_THAT(ids, ElementsAre(id_of(1, "reserved"), id_of(3, "reserved")));
  EXPECT_THAT(ids[0], ::testing::StartsWith("res_"));
  EXPECT_THAT(rows(), ElementsAre("2 broadcasted", "1 reserved", "3 reserved"));
  // Another wallet's output of the same index is another output.
  EXPECT_EQ(reserve({2}, "att_9", "tx_9", "wal_2").size(), 1u);

  SQLite::Statement row(*raw_,
                        "SELECT transfer_id, attempt_id, txid, key_image, amount, expires_at, created_at "
                        "FROM input_reservations WHERE reservation_id = ?1");
  // `ids[1]` belongs to output 3, since 2 was skipped; hence the key image "ab03" below.
  row.bind(1, ids[1]);
  ASSERT_TRUE(row.executeStep());
  const std::int64_t now = testing::kTestNow.unix_seconds();
  EXPECT_EQ(row.getColumn(0).getString(), "tr_1");
  EXPECT_EQ(row.getColumn(1).getString(), "att_1");
  EXPECT_EQ(row.getColumn(2).getString(), "tx_1");
  EXPECT_EQ(row.getColumn(3).getString(), "ab03");
  EXPECT_EQ(row.getColumn(4).getInt64(), 1000);
  // `reserve` asks for 30 minutes, which is 1800 seconds after the creation time.
  EXPECT_EQ(row.getColumn(5).getInt64(), now + 1800);
  EXPECT_EQ(row.getColumn(6).getInt64(), now);

  // Blank wallet or transfer, or no outputs: nothing.
  const std::vector<wallet::OwnedOutput> one = {output(7)};
  EXPECT_THAT(create_output_reservations(*store_, " ", "tr_1", "", "", one, {}).value(), IsEmpty());
  EXPECT_THAT(create_output_reservations(*store_, "wal_1", "\t", "", "", one, {}).value(), IsEmpty());
  EXPECT_THAT(create_output_reservations(*store_, "wal_1", "tr_1", "", "", {}, {}).value(), IsEmpty());
  // Four rows come from the calls above: one for "att_0", two for "att_1" and one in the other
  // wallet. The three blank calls added none.
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM input_reservations").getInt(), 4);
}

TEST_F(InputReservations, UpdatesTouchActiveReservationsOnlyAndFinishedOnesFreeTheOutput) {
  // One attempt with two txids and a second attempt beside it, so an update that reaches too far
  // shows in the rows.
  reserve({1, 2}, "att_1", "tx_a");
  reserve({3}, "att_1", "tx_b");
  reserve({4}, "att_2", "tx_c");

  // Attempt and txid must both match: outputs 1 and 2 share the attempt but carry "tx_a".
  EXPECT_TRUE(update_reservations_for_attempt_tx(*store_, "att_1", "tx_b", "broadcasted"));
  EXPECT_THAT(rows(), ElementsAre("1 reserved", "2 reserved", "3 broadcasted", "4 reserved"));
  // Reaches "reserved" and "broadcasted" rows alike, so output 3 is released along with 1 and 2.
  EXPECT_TRUE(update_reservations_for_attempt_tx(*store_, "att_1", "", "released"));  // every active one
  EXPECT_THAT(rows(), ElementsAre("1 released", "2 released", "3 released", "4 reserved"));

  // Blank ids change nothing; finished reservations stay finished; the state is kept as given.
  EXPECT_TRUE(update_reservations_for_attempt(*store_, " ", "spent"));
  EXPECT_TRUE(update_reservations_for_attempt_tx(*store_, "", "", "spent"));
  EXPECT_TRUE(update_reservations_for_tx(*store_, "  ", "spent"));
  // All four rows belong to "tr_1", but three are already released, so just output 4 moves.
  // "Mempool" is not one of the active states, so this row is out of reach of later updates too.
  EXPECT_TRUE(update_reservations_for_transfer(*store_, "tr_1", "Mempool"));
  EXPECT_THAT(rows(), ElementsAre("1 released", "2 released", "3 released", "4 Mempool"));

  // A released output may be reserved again; the new reservation is the one updates reach.
  ASSERT_EQ(reserve({1}, "att_3", "tx_d").size(), 1u);
  // Output 1 now has two rows. The released one keeps its state and the new one, last in the list,
  // takes the update.
  EXPECT_TRUE(update_reservations_for_attempt(*store_, "att_3", "broadcasted"));
  EXPECT_THAT(rows(), ElementsAre("1 released", "2 released", "3 released", "4 Mempool", "1 broadcasted"));
}

TEST_F(InputReservations, OnlyLapsedReservedRowsExpire) {
  const std::vector<wallet::OwnedOutput> outputs = {output(1), output(2)};
  // An empty time to live makes the expiry equal to the present second.
  ASSERT_EQ(create_output_reservations(*store_, "wal_1", "tr_1", "att_1", "tx_1", outputs, {}).value().size(), 2u);
  reserve({3});
  // An expiry of 0 stands for none, so output 2 must outlast any clock.
  raw_->exec("UPDATE input_reservations SET expires_at = 0 WHERE gidx = 2");
  // An expiry long past on a broadcast row: its state alone has to protect it.
  raw_->exec("UPDATE input_reservations SET state = 'broadcasted', expires_at = 1 WHERE gidx = 3");

  EXPECT_EQ(release_expired_reservations(*store_), 0) << "a reservation lapses after its second, not in it";
  clock_.advance(std::chrono::seconds(1));
  // Of the three rows just output 1 qualifies: output 2 has no expiry and output 3 is broadcast.
  EXPECT_EQ(release_expired_reservations(*store_), 1);
  EXPECT_THAT(rows(), ElementsAre("1 expired", "2 reserved", "3 broadcasted"));
  SQLite::Statement updated(*raw_, "SELECT updated_at FROM input_reservations WHERE gidx = 1");
  ASSERT_TRUE(updated.executeStep());
  // The expiry also stamps the row with the time of the release, one second after it was made.
  EXPECT_EQ(updated.getColumn(0).getInt64(), testing::kTestNow.unix_seconds() + 1);
}

TEST_F(InputReservations, AttemptsCanonicaliseTheirStateAndKeepAKnownTxid) {
  const std::string id = create_transfer_attempt(*store_, "tr_1", "wal_1", "Mempool").value();
  EXPECT_THAT(id, ::testing::StartsWith("att_"));
  auto row = [&] {
    SQLite::Statement query(*raw_, "SELECT state, txid, error FROM transfer_attempts WHERE attempt_id = ?1");
    query.bind(1, id);
    return query.executeStep() ? query.getColumn(0).getString() + "|" + query.getColumn(1).getString() + "|" +
                                     query.getColumn(2).getString()
                               : "";
  };
  // "Mempool" is stored as "pending", unlike in a reservation, where the same word is kept. The
  // txid and error start out empty.
  EXPECT_EQ(row(), "pending||");
  EXPECT_TRUE(update_transfer_attempt(*store_, id, "sending", "tx_1", "node timeout"));
  EXPECT_EQ(row(), "sending|tx_1|node timeout");
  // The two empty arguments act differently: an empty txid keeps "tx_1", while an empty error
  // clears the old one.
  EXPECT_TRUE(update_transfer_attempt(*store_, id, "Chain", "", ""));
  EXPECT_EQ(row(), "confirmed|tx_1|");
  // A blank attempt id is a success that changes nothing, even with all the other values given.
  EXPECT_TRUE(update_transfer_attempt(*store_, " ", "failed", "tx_2", "x"));
  EXPECT_EQ(row(), "confirmed|tx_1|");
}

// A transfer holds its outputs while one of its reservations is active, and not once each has
// ended; a transfer's newest attempt still open is the one a stopped sender left.
TEST_F(InputReservations, ActiveReservationsAndOpenAttemptsAreFoundByTransfer) {
  EXPECT_FALSE(has_active_reservation(*store_, "tr_1").value());
  reserve({1, 2});
  EXPECT_TRUE(has_active_reservation(*store_, "tr_1").value());
  EXPECT_FALSE(has_active_reservation(*store_, "tr_2").value());
  // "tx_1" is the txid `reserve` uses by default, so both reservations move. They still count as
  // active once broadcast.
  ASSERT_TRUE(update_reservations_for_tx(*store_, "tx_1", "broadcasted"));
  EXPECT_TRUE(has_active_reservation(*store_, "tr_1").value());
  ASSERT_TRUE(update_reservations_for_transfer(*store_, "tr_1", "released"));
  EXPECT_FALSE(has_active_reservation(*store_, "tr_1").value());

  EXPECT_EQ(open_transfer_attempt(*store_, "tr_1").value(), std::nullopt);
  const std::string first = create_transfer_attempt(*store_, "tr_1", "wal_1", "queued").value();
  // Gives the two attempts different creation times, so which one is newest is not left to chance.
  clock_.advance(std::chrono::seconds(1));
  const std::string second = create_transfer_attempt(*store_, "tr_1", "wal_1", "sending").value();
  EXPECT_EQ(open_transfer_attempt(*store_, "tr_1").value(), second);
  ASSERT_TRUE(update_transfer_attempt(*store_, second, "failed", "", "refused"));
  // The newest attempt has failed and no longer counts, so the search falls back to the older one,
  // still "queued".
  EXPECT_EQ(open_transfer_attempt(*store_, "tr_1").value(), first);
  ASSERT_TRUE(update_transfer_attempt(*store_, first, "pending", "tx_1", ""));
  // A "pending" attempt with its txid recorded is not open either, so none is left.
  EXPECT_EQ(open_transfer_attempt(*store_, "tr_1").value(), std::nullopt);
}

}  // namespace
}  // namespace tarvel::merchant
