/*
 * Pins down the transfer store: how state words are canonicalised, which state changes are
 * allowed, which fields each update writes, and what the lookups and lists return. The kMoves
 * table drives both the check of the pure transition functions and the check of the store updates,
 * so the two cannot drift apart unnoticed. Tests work on `store_` from the shared fixture, while
 * `raw_` reaches the same database directly to plant rows, edit them or install a trigger. Rows
 * are built by `make`, stored with `create_transfer`, and read back for comparison. The last test
 * opens a second connection and races it against the first.
 */
#include "tarvel/merchant/store/transfers.h"

#include <array>
#include <barrier>
#include <limits>
#include <thread>

#include <gmock/gmock.h>

#include "common/json_writer.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/transfer_state.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

// The position of a word here is its row and its column in kMoves, so the two tables must be
// reordered or extended together. For example kMoves[0][3] is queued to pending, a 'W'.
constexpr std::array<std::string_view, 7> kStates = {"queued",    "preparing", "sending", "pending",
                                                     "confirmed", "failed",    "canceled"};

// Row: from; column: to. S the same state, D a direct move, W reachable by the walk from queued,
// N refused.
constexpr std::array<std::string_view, 7> kMoves = {
    "SDDWWDD",  // queued
    "NSDDDDD",  // preparing
    "NNSDDDN",  // sending
    "NNNSDDN",  // pending
    "NNNNSNN",  // confirmed
    "NNNNNSN",  // failed
    "NNNNNNS",  // canceled
};

// Holds the builders and readers the tests share. Ids are chosen by each test, and merchant mrc_a
// with wallet wal_1 is what the lookups and the planted preparation job refer to.
class Transfers : public testing::StoreTest {
 protected:
  // Both times start at kTestNow, so a test can tell an untouched `updated_at` from one moved by
  // the clock. `last_status`, `txid` and the raw transaction are left empty, which later checks
  // rely on.
  Transfer make(std::string id, std::string_view state = "queued") {
    return Transfer{.id = std::move(id), .merchant_id = "mrc_a", .wallet_id = "wal_1",
                    .to_address = "tvlr1recipient", .amount = 1000, .fee_mode = "auto", .fee_safety = 1.5,
                    .state = std::string(state), .created_at = testing::kTestNow, .updated_at = testing::kTestNow};
  }

  Transfer read(std::string_view id) {
    // The outer value tells whether the query worked, the inner one whether a row was found.
    // Either one missing records a failure under the id, and the test goes on with an empty
    // Transfer instead of dereferencing nothing.
    auto t = get_transfer(*store_, id);
    EXPECT_TRUE(t.has_value() && t->has_value()) << id;
    return t && *t ? **t : Transfer{};
  }
  // The raw transaction of the transfer, as the read that sends it reads it.
  std::string read_raw(std::string_view id) {
    auto t = get_transfer_with_raw_tx(*store_, id);
    EXPECT_TRUE(t.has_value() && t->has_value()) << id;
    return t && *t ? (*t)->raw_tx_hex : "";
  }

  // Records every update of a transfer row: (state, last status) in order.
  void log_moves() {
    // Call this before the changes to be observed. The trigger fires on updates only, so the
    // insert made by `create_transfer` leaves no entry, but the steps it takes afterwards do.
    raw_->exec("CREATE TABLE moves (n INTEGER PRIMARY KEY, id TEXT, state TEXT, last_status TEXT)");
    raw_->exec("CREATE TRIGGER log_moves AFTER UPDATE ON transfers BEGIN "
              "INSERT INTO moves (id, state, last_status) VALUES (new.id, new.state, new.last_status); END");
  }
  std::vector<std::string> moves(std::string_view id) {
    std::vector<std::string> out;
    // The integer key `n` grows with each logged update, so ordering by it gives back the order in
    // which the steps happened. An entry reads like "pending/in block 12".
    SQLite::Statement query(*raw_, "SELECT state || '/' || last_status FROM moves WHERE id = ?1 ORDER BY n");
    query.bind(1, std::string(id));
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }

};

TEST(TransferStates, CanonicalWordsAndTheMoveTable) {
  // The pairs cover trimming, lower-casing, old synonyms and the empty word, which counts as
  // queued. A word outside the known set is still trimmed and lower-cased, so " Weird " becomes
  // "weird", and is not turned into an error at this level.
  const std::pair<std::string_view, std::string_view> words[] = {
      {"", "queued"},           {"Building ", "queued"},      {"built", "sending"},
      {" MEMPOOL", "pending"},  {"mempool_v21", "pending"},  {"chain", "confirmed"},
      {"chain_muroknative", "confirmed"}, {"Rejected", "failed"}, {"cancelled", "canceled"},
      {" Weird ", "weird"},
  };
  for (const auto& [word, canonical] : words) EXPECT_EQ(canonical_transfer_state(word), canonical) << word;

  for (std::size_t from = 0; from < kStates.size(); ++from) {
    for (std::size_t to = 0; to < kStates.size(); ++to) {
      const char move = kMoves[from][to];
      // A single step accepts only 'S' and 'D'. For queued to confirmed, a 'W', this check expects
      // false while the next one expects true, because `can_advance_transfer` also accepts a
      // target reached through steps between.
      EXPECT_EQ(valid_transfer_transition(kStates[from], kStates[to]), move == 'S' || move == 'D')
          << kStates[from] << " -> " << kStates[to];
      EXPECT_EQ(can_advance_transfer(kStates[from], kStates[to]), move != 'N')
          << kStates[from] << " -> " << kStates[to];
    }
  }
  // Both ends are canonicalised; an unknown word moves nowhere but to itself.
  EXPECT_FALSE(valid_transfer_transition("Cancelled", "failed"));
  EXPECT_TRUE(valid_transfer_transition("mempool", "CHAIN"));
  // "building" stands for queued and "chain_muroknative" for confirmed, so this is the 'W' in the
  // first row of kMoves: refused as one step, accepted as a walk.
  EXPECT_TRUE(can_advance_transfer("building", "chain_muroknative"));
  EXPECT_FALSE(can_advance_transfer("weird", "failed"));
}

// Runs the three update functions over the full table, 3 x 7 x 7 = 147 cases, each on a fresh
// transfer. A refused update must leave both the state and the status text as they were.
TEST_F(Transfers, EveryUpdateFollowsTheMoveTable) {
  enum Kind { status, workflow, execution };
  int n = 0;
  for (Kind kind : {status, workflow, execution}) {
    for (std::size_t from = 0; from < kStates.size(); ++from) {
      for (std::size_t to = 0; to < kStates.size(); ++to) {
        // `n` is not reset between kinds, so the ids run from tr_0 to tr_146 and no case meets a
        // row left by an earlier one.
        const std::string id = fmt::format("tr_{}", n++);
        ASSERT_TRUE(create_transfer(*store_, make(id, kStates[from])));
        // Creation reaches the starting state by stepping through updates, so this guards the case
        // itself: a wrong start would make the result below meaningless.
        ASSERT_EQ(read(id).state, kStates[from]);
        const TransferProgress progress{.state = kStates[to], .last_status = "moved"};
        common::Status moved = kind == status     ? update_transfer_status(*store_, id, progress)
                               : kind == workflow ? update_transfer_workflow(*store_, id, kStates[to], "moved", "", "")
                                                  : update_transfer_execution(*store_, id, progress, "");
        const char move = kMoves[from][to];
        // Status and execution updates may walk through the steps between, but a workflow update
        // may not. Queued to pending therefore succeeds for the first two and is refused for
        // `workflow`.
        const bool allowed = move == 'S' || move == 'D' || (move == 'W' && kind != workflow);
        const std::string what = fmt::format("{} {} -> {}", int(kind), kStates[from], kStates[to]);
        // The error text is appended only when the update failed, since a successful result has no
        // error to read.
        ASSERT_EQ(moved.has_value(), allowed) << what << (moved ? "" : ": " + moved.error().message());
        const Transfer after = read(id);
        if (allowed) {
          EXPECT_EQ(after.state, kStates[to]) << what;
          EXPECT_EQ(after.last_status, "moved") << what;
        } else {
          EXPECT_EQ(moved.error().message(), fmt::format("illegal transfer transition {} -> {}", kStates[from],
                                                         kStates[to]));
          EXPECT_TRUE(moved.error().is(kIllegalTransferTransitionError));
          EXPECT_EQ(after.state, kStates[from]) << what;
          // The status is still empty because `make` gives none, and the texts written on the
          // steps between during creation are replaced by that empty one at the last step.
          EXPECT_EQ(after.last_status, "") << what;
        }
      }
    }
  }
}

// A transfer is inserted as queued and then moved by updates, so a state that lies further on
// passes through the legal steps instead of being written at once.
TEST_F(Transfers, CreatingAConfirmedTransferWalksThroughSendingAndPending) {
  log_moves();
  Transfer seen = make("tr_seen", "confirmed");
  seen.txid = "ab12";
  seen.last_status = "in block 12";
  // The second argument does not survive storage: the value read back equals the time built from
  // 1'800'000'100 alone.
  seen.confirmed_at = common::Time::from_unix(1'800'000'100, 5);
  ASSERT_TRUE(create_transfer(*store_, seen));
  // With a status given, the log starts with an update that leaves the state at queued, and each
  // step carries the caller's text. The transfer without a status, further down, has no such first
  // entry: its log starts at sending.
  EXPECT_THAT(moves("tr_seen"), ElementsAre("queued/in block 12", "sending/in block 12", "pending/in block 12",
                                            "confirmed/in block 12"));
  const Transfer stored = read("tr_seen");
  EXPECT_EQ(stored.state, "confirmed");
  EXPECT_EQ(stored.txid, "ab12");
  EXPECT_EQ(stored.last_status, "in block 12");
  EXPECT_EQ(stored.confirmed_at, common::Time::from_unix(1'800'000'100));
  EXPECT_EQ(stored.workflow_json, "");

  // Without a status the steps between say where they are.
  ASSERT_TRUE(create_transfer(*store_, make("tr_quiet", "chain")));
  EXPECT_THAT(moves("tr_quiet"), ElementsAre("sending/broadcasting", "pending/pending", "confirmed/"));
}

TEST_F(Transfers, CreationCanonicalisesOrRefusesTheState) {
  log_moves();
  ASSERT_TRUE(create_transfer(*store_, make("tr_pool", "mempool")));
  EXPECT_EQ(read("tr_pool").state, "pending");

  // "Building " is queued once canonicalised, which is the state of the inserted row, so no update
  // follows and the log stays empty.
  ASSERT_TRUE(create_transfer(*store_, make("tr_building", "Building ")));
  EXPECT_EQ(read("tr_building").state, "queued");
  EXPECT_TRUE(moves("tr_building").empty());

  auto weird = create_transfer(*store_, make("tr_weird", "weird"));
  ASSERT_FALSE(weird.has_value());
  EXPECT_EQ(weird.error().message(), "unknown transfer state \"weird\"");
  EXPECT_TRUE(weird.error().is(kUnknownTransferStateError));
  // The refused word does not undo the insert. A caller that gets this error still has a row under
  // that id, in state queued.
  EXPECT_EQ(read("tr_weird").state, "queued");
}

TEST_F(Transfers, StoredOldWordsBehaveAsTheirCanonicalState) {
  ASSERT_TRUE(create_transfer(*store_, make("tr_c")));
  // Writes the old spelling past the store, which would have canonicalised it, to get a row as
  // older data may hold it.
  raw_->exec("UPDATE transfers SET state = 'cancelled' WHERE id = 'tr_c'");
  auto refused = update_transfer_status(*store_, "tr_c", {.state = "failed"});
  ASSERT_FALSE(refused.has_value());
  // The decision uses the canonical form, but the message quotes the stored word, "cancelled", as
  // it stands in the row.
  EXPECT_EQ(refused.error().message(), "illegal transfer transition cancelled -> failed");
  // Canceled to canceled is an 'S' move, so it is accepted even from a final state, and the update
  // replaces the old spelling in the row with the canonical one.
  EXPECT_TRUE(update_transfer_status(*store_, "tr_c", {.state = "CANCELED", .last_status = "again"}));
  EXPECT_EQ(read("tr_c").state, "canceled");
}

TEST_F(Transfers, EachUpdateWritesItsOwnFields) {
  // Status: empty texts and zero numbers keep what is stored; the confirmation stays once set.
  Transfer p = make("tr_p", "pending");
  p.txid = "aa";
  p.fee = 30;
  ASSERT_TRUE(create_transfer(*store_, p));
  // Moves the clock off kTestNow so that the check of `updated_at` below can only pass if the
  // update wrote the time itself.
  clock_.advance(std::chrono::seconds(7));
  ASSERT_TRUE(update_transfer_status(*store_, "tr_p", {.state = "pending", .last_status = "still in pool"}));
  Transfer after = read("tr_p");
  EXPECT_EQ(after.txid, "aa");
  EXPECT_EQ(after.fee, 30u);
  EXPECT_EQ(after.last_status, "still in pool");
  EXPECT_EQ(after.updated_at, testing::kTestNow + std::chrono::seconds(7));
  ASSERT_TRUE(update_transfer_status(*store_, "tr_p",
                                     {.state = "confirmed", .confirmed_at = common::Time::from_unix(1'800'000'900)}));
  ASSERT_TRUE(update_transfer_status(*store_, "tr_p", {.state = "confirmed", .last_status = "deep"}));
  EXPECT_EQ(read("tr_p").confirmed_at, common::Time::from_unix(1'800'000'900));

  // Execution, direct: every field as given, empty ones too.
  Transfer s = make("tr_s", "sending");
  s.txid = "bb";
  s.raw_tx_hex = "00ff";
  ASSERT_TRUE(create_transfer(*store_, s));
  // Sending to pending is a direct move, so the empty `txid` and the empty raw transaction
  // overwrite "bb" and "00ff". A caller that wants to keep them has to pass them again.
  ASSERT_TRUE(update_transfer_execution(*store_, "tr_s", {.state = "pending", .fee = 40}, ""));
  after = read("tr_s");
  EXPECT_EQ(after.txid, "");
  EXPECT_EQ(read_raw("tr_s"), "");
  EXPECT_EQ(after.fee, 40u);

  // Execution, walking from queued: empty texts keep the stored ones.
  Transfer q = make("tr_q");
  q.txid = "cc";
  ASSERT_TRUE(create_transfer(*store_, q));
  // Queued to pending is a walk, and here the missing `txid` leaves "cc" in place. The same call
  // therefore treats empty texts differently depending on the state the row is in.
  ASSERT_TRUE(update_transfer_execution(*store_, "tr_q", {.state = "pending", .vweight = 900}, "0011"));
  after = read("tr_q");
  EXPECT_EQ(after.state, "pending");
  EXPECT_EQ(after.txid, "cc");
  EXPECT_EQ(read_raw("tr_q"), "0011");
  EXPECT_EQ(after.vweight, 900u);

  // Unknown ids are not found by any update.
  for (auto missing : {update_transfer_status(*store_, "tr_none", {.state = "failed"}),
                       update_transfer_workflow(*store_, "tr_none", "failed", "", "", ""),
                       update_transfer_execution(*store_, "tr_none", {.state = "failed"}, "")}) {
    ASSERT_FALSE(missing.has_value());
    // The kind of error matters as well as the failure: a caller can tell a missing transfer from
    // an illegal move.
    EXPECT_TRUE(missing.error().is(kNotFoundError));
  }
}

TEST_F(Transfers, WorkflowMovesTheTransfersPreparationJobs) {
  ASSERT_TRUE(create_transfer(*store_, make("tr_w", "preparing")));
  raw_->exec("INSERT INTO wallet_preparation_jobs (id, merchant_id, wallet_id, transfer_id, state, metadata_json, "
            "created_at, updated_at) VALUES ('prep_1', 'mrc_a', 'wal_1', 'tr_w', 'preparing', '{\"step\":1}', 1, 1)");
  // The query has no WHERE clause and takes the first row, so it relies on prep_1 being the only
  // job in the table.
  const auto job = [&] {
    return raw_->execAndGet("SELECT state || ' ' || metadata_json FROM wallet_preparation_jobs").getString();
  };
  // Neither a workflow text nor a job-moving state: the job stays.
  ASSERT_TRUE(update_transfer_workflow(*store_, "tr_w", "sending", "handed on", "", "  "));
  EXPECT_EQ(job(), "preparing {\"step\":1}");
  // This call brings both a new workflow text and a state that moves the job, so the job becomes
  // failed and its metadata goes from step 1 to step 2. The call before it had only blanks as
  // workflow text, which count as none.
  ASSERT_TRUE(update_transfer_workflow(*store_, "tr_w", "failed", "gave up", "no inputs", "{\"step\":2}"));
  EXPECT_EQ(job(), "failed {\"step\":2}");
  const Transfer after = read("tr_w");
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.last_error, "no inputs");
}

TEST_F(Transfers, LookupsTrimAndAnswerNothingForBlanks) {
  Transfer t = make("tr_k");
  t.idempotency_key = "order-9";
  t.txid = "dd";
  ASSERT_TRUE(create_transfer(*store_, t));
  EXPECT_EQ((*find_transfer_by_idempotency(*store_, "mrc_a", " order-9 "))->id, "tr_k");
  EXPECT_FALSE(find_transfer_by_idempotency(*store_, "mrc_a", "   ")->has_value());
  EXPECT_FALSE(find_transfer_by_idempotency(*store_, "mrc_a", "order-10")->has_value());
  // The key is looked up within one merchant, so mrc_b gets nothing for a key that mrc_a has used.
  EXPECT_FALSE(find_transfer_by_idempotency(*store_, "mrc_b", "order-9")->has_value());
  EXPECT_EQ((*find_transfer_by_txid(*store_, "mrc_a", "dd\n"))->id, "tr_k");
  EXPECT_FALSE(find_transfer_by_txid(*store_, "mrc_a", "")->has_value());
  EXPECT_FALSE(get_transfer(*store_, "tr_none")->has_value());
}

// A raw transaction runs to megabytes and no answer carries it: every read leaves it out, with every
// other field as stored, but the one read for a send, which carries it whole.
TEST_F(Transfers, OnlyTheReadForASendCarriesTheRawTransaction) {
  // Pending is a state that both the public list and the list of open transfers return, so one row
  // can serve all the reads compared below.
  Transfer t = make("tr_raw", "pending");
  t.idempotency_key = "order-7";
  t.txid = std::string(64, 'e');
  // The text ends in "0f" after 48'000 equal characters, so a read cut short anywhere fails the
  // comparison.
  t.raw_tx_hex = std::string(48'000, 'c') + "0f";
  t.memo = "thanks";
  t.fee = 20'000;
  t.vweight = 900;
  ASSERT_TRUE(create_transfer(*store_, t));
  const auto with_raw = get_transfer_with_raw_tx(*store_, "tr_raw");
  ASSERT_TRUE(with_raw && *with_raw);
  EXPECT_EQ((*with_raw)->raw_tx_hex, t.raw_tx_hex);
  // The expected record is taken from the stored row and not from `t`, so values the store sets or
  // changes while saving do not show up as differences. Only the raw transaction is removed.
  Transfer without = **with_raw;
  without.raw_tx_hex.clear();

  // Brings the differently shaped answers to one type. A failed query and an absent row both
  // become an empty optional, which the loop below reports under the name of the read.
  const auto one = [](auto found) { return found && *found ? std::optional<Transfer>(**found) : std::nullopt; };
  const auto first = [](auto listed) {
    return listed && !listed->empty() ? std::optional<Transfer>(listed->front()) : std::nullopt;
  };
  const std::pair<const char*, std::optional<Transfer>> reads[] = {
      {"get_transfer", one(get_transfer(*store_, "tr_raw"))},
      {"find_transfer_by_idempotency", one(find_transfer_by_idempotency(*store_, "mrc_a", "order-7"))},
      {"find_transfer_by_txid", one(find_transfer_by_txid(*store_, "mrc_a", t.txid))},
      {"list_recent_public_transfers", first(list_recent_public_transfers(*store_, 8))},
      {"list_transfers", first(list_transfers(*store_, "mrc_a"))},
      {"list_open_transfers", first(list_open_transfers(*store_, "mrc_a"))},
  };
  // Every field the record's JSON shows, the raw transaction included when it is not empty.
  const auto fields = [](const Transfer& transfer) { return common::to_json(transfer).value_or(""); };
  for (const auto& [name, read] : reads) {
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(fields(*read), fields(without)) << name;
  }
  EXPECT_FALSE(get_transfer_with_raw_tx(*store_, "tr_none")->has_value());
}

TEST_F(Transfers, AmountsBeyondSignedIntegersAreRefused) {
  Transfer big = make("tr_big");
  // The column is a signed 64-bit integer, so 9223372036854775807 is the largest amount that fits.
  // This value is one above it.
  big.amount = std::numeric_limits<std::uint64_t>::max() / 2 + 1;  // 2^63
  auto refused = create_transfer(*store_, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "integer 9223372036854775808 is out of the database's range (largest 9223372036854775807)");
  // Here the refusal leaves no row behind, unlike the refusal of an unknown state.
  EXPECT_FALSE(get_transfer(*store_, "tr_big")->has_value());
  big.amount -= 1;
  ASSERT_TRUE(create_transfer(*store_, big));
  EXPECT_EQ(read("tr_big").amount, 9223372036854775807u);
}

TEST_F(Transfers, PublicListFiltersAfterItsLimit) {
  // Newest first by confirmation, else by update; ten visible rows, one preparation row among the
  // newest eight, and rows the list never shows.
  for (int i = 0; i < 10; ++i) {
    Transfer t = make(fmt::format("tr_{}", i), "confirmed");
    // These times lie far before kTestNow, so the ten rows sort by `i`, tr_9 first, and come after
    // the rows that are ordered by their update.
    t.confirmed_at = common::Time::from_unix(1'000 + i);
    // The key marks tr_8 as a preparation row although its state is confirmed. For tr_prep below
    // it is the text in `last_error` that does so.
    if (i == 8) t.idempotency_key = "auto:PREPARE:wal_1";
    ASSERT_TRUE(create_transfer(*store_, t));
  }
  ASSERT_TRUE(create_transfer(*store_, make("tr_pending", "pending")));  // updated at kTestNow: newest
  Transfer prep = make("tr_prep", "preparing");
  prep.last_error = "waiting for Preparation outputs";
  ASSERT_TRUE(create_transfer(*store_, prep));
  Transfer zero = make("tr_zero", "confirmed");
  // A zero amount keeps a confirmed transfer off the list. Its update time is kTestNow, so if it
  // took up one of the eight places tr_4 would be pushed out of the expected result.
  zero.amount = 0;
  ASSERT_TRUE(create_transfer(*store_, zero));
  for (std::string_view hidden : {"queued", "sending", "failed", "canceled"}) {
    ASSERT_TRUE(create_transfer(*store_, make(fmt::format("tr_{}", hidden), hidden)));
  }

  // A limit of 0 selects the default of eight rows.
  auto listed = list_recent_public_transfers(*store_, 0);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const Transfer& t : *listed) ids.push_back(t.id);
  // The eight newest are tr_pending, tr_prep, tr_9 ... tr_4; two preparation rows drop out.
  EXPECT_THAT(ids, ElementsAre("tr_pending", "tr_9", "tr_7", "tr_6", "tr_5", "tr_4"));
  // The limit is applied before preparation rows are dropped: the two newest are tr_pending and
  // tr_prep, and only the first is left. Callers can get fewer rows than they asked for even when
  // more exist.
  EXPECT_EQ(list_recent_public_transfers(*store_, 2)->size(), 1u);
}

TEST_F(Transfers, TwoRacersFinishingOneTransferLeaveOneFinalState) {
  // Two connections, as two processes would have: only the transaction keeps them apart.
  auto other = open_store();
  ASSERT_NE(other, nullptr);
  constexpr int kRounds = 40;
  // From pending both confirmed and failed are direct moves, but neither leads to the other.
  // Whichever update commits first must therefore make the second one illegal.
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(create_transfer(*store_, make(fmt::format("tr_{}", i), "pending")));

  // Each thread gets a vector of its own. Elements of a `std::vector<bool>` may share a byte, so
  // two threads writing to one vector would race even at different indexes.
  std::array<std::vector<bool>, 2> won{std::vector<bool>(kRounds), std::vector<bool>(kRounds)};
  std::barrier start(2);
  const auto racer = [&](Store& store, std::string_view target, std::vector<bool>& wins) {
    for (int i = 0; i < kRounds; ++i) {
      // Lines both threads up before each round so that their updates overlap. Both must run the
      // full number of rounds, since a thread that left early would keep the other waiting here.
      start.arrive_and_wait();
      wins[std::size_t(i)] = update_transfer_status(store, fmt::format("tr_{}", i), {.state = target}).has_value();
    }
  };
  // `std::thread` copies its arguments, so the store and the result vector are wrapped in
  // `std::ref` to reach the originals.
  std::thread confirmer(racer, std::ref(*store_), "confirmed", std::ref(won[0]));
  std::thread failer(racer, std::ref(*other), "failed", std::ref(won[1]));
  confirmer.join();
  failer.join();
  for (int i = 0; i < kRounds; ++i) {
    const std::size_t k = std::size_t(i);
    // Exactly one side may win each round. Two wins would mean that one final state was
    // overwritten by the other, two losses that nobody finished the transfer.
    ASSERT_NE(won[0][k], won[1][k]) << "round " << i;
    EXPECT_EQ(read(fmt::format("tr_{}", i)).state, won[0][k] ? "confirmed" : "failed");
  }
}

}  // namespace
}  // namespace tarvel::merchant
