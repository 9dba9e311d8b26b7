/*
 * Checks single-use tokens and recovery-code sets by calling the store functions and then reading
 * the tables directly through `raw_`, so a right answer with a wrong row still fails. The
 * fixture's clock is moved by hand, which lets a token be tried in its last valid moment and again
 * a minute later. One test races two store connections for the same token. The recovery-code test
 * shows that a new set replaces the old one completely or not at all.
 */
#include "tarvel/merchant/store/email_tokens.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/store/recovery_codes.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

class EmailTokens : public testing::StoreTest {
 protected:
  // Stores an active token of `kind` issued now, valid 30 minutes; its hash.
  std::string issue(std::string_view id, std::string_view kind) {
    // The id doubles as the token's plaintext, so the hash follows from the id alone.
    const std::string hash = hash_secret(id);
    const EmailToken token{.id = std::string(id), .user_id = "usr_1", .merchant_id = "mrc_1",
                           .email = "ann@shop.example", .kind = std::string(kind), .state = "active",
                           .expires_at = clock_.now() + 30min, .created_at = clock_.now()};
    EXPECT_TRUE(create_email_token(*store_, hash, token));
    return hash;
  }
  // A missing row answers "(no row)", which equals no real state, so the comparison fails with a
  // readable value.
  std::string state(std::string_view id) {
    SQLite::Statement query(*raw_, "SELECT state FROM email_tokens WHERE id = ?1");
    query.bind(1, std::string(id));
    return query.executeStep() ? query.getColumn(0).getString() : "(no row)";
  }
};

TEST_F(EmailTokens, ATokenIsHandedOutOnceAndOnlyInTime) {
  // Both tokens share one issue time and so one expiry; the clock steps below apply to each alike.
  const std::string verify = issue("tok_verify", "verify_email");
  const std::string late = issue("tok_late", "verify_email");

  // Another kind finds nothing and leaves the token as it was.
  EXPECT_FALSE(*consume_email_token(*store_, "password_reset", verify));
  EXPECT_EQ(state("tok_verify"), "active");

  clock_.advance(30min);  // the last moment it is valid
  // The expiry itself still counts as in time: issued at T and valid 30 minutes, the token is
  // handed out at exactly T+30.
  auto used = consume_email_token(*store_, "verify_email", verify);
  ASSERT_TRUE(used && *used);
  EXPECT_EQ((*used)->state, "used");
  EXPECT_EQ((*used)->used_at, clock_.now());
  EXPECT_EQ((*used)->email, "ann@shop.example");
  EXPECT_EQ(state("tok_verify"), "used");
  // Dereferencing skips the outer result: a spent token is a success holding nothing, not an
  // error.
  EXPECT_FALSE(*consume_email_token(*store_, "verify_email", verify));

  clock_.advance(1min);  // 31 minutes after issue
  // The late token was never presented before, so its row was still "active"; this call is what
  // turns it to "expired".
  EXPECT_FALSE(*consume_email_token(*store_, "verify_email", late));
  EXPECT_EQ(state("tok_late"), "expired");
}

TEST_F(EmailTokens, ConcurrentConsumersOfOneTokenOnTwoConnectionsGetItOnce) {
  std::unique_ptr<Store> second = open_store();
  ASSERT_NE(second, nullptr);
  // Repeating with a fresh token gives the two threads several chances to overlap; one round could
  // pass by luck.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "tok_" + std::to_string(round);
    const std::string hash = issue(id, "password_reset");
    std::latch start(2);
    std::atomic<int> winners = 0;
    const auto consume = [&](Store& store) {
      // Neither thread goes on until both have arrived, so the two calls start as close together
      // as possible.
      start.arrive_and_wait();
      auto token = consume_email_token(store, "password_reset", hash);
      // A failed assertion returns from this lambda alone. The loser must get an empty success,
      // not a database error such as a busy lock.
      ASSERT_TRUE(token) << token.error().message();
      if (*token) ++winners;
    };
    std::jthread a(consume, std::ref(*store_));
    std::jthread b(consume, std::ref(*second));
    // Both threads use `hash`, `start` and `winners` by reference, so they must end before the
    // count is read and the round's locals go.
    a.join();
    b.join();
    EXPECT_EQ(winners.load(), 1) << id;
  }
}

TEST_F(EmailTokens, RecoveryCodesAreReplacedWhole) {
  const auto codes = [&](std::string_view user) {
    SQLite::Statement query(*raw_, "SELECT code_hash, state FROM recovery_codes WHERE user_id = ?1 ORDER BY rowid");
    query.bind(1, std::string(user));
    std::vector<std::string> rows;
    while (query.executeStep()) rows.push_back(query.getColumn(0).getString() + " " + query.getColumn(1).getString());
    return rows;
  };
  ASSERT_TRUE(create_recovery_codes(*store_, "usr_1", {"h1", "h2", "h3"}));
  ASSERT_TRUE(create_recovery_codes(*store_, "usr_2", {"x"}));
  ASSERT_TRUE(create_recovery_codes(*store_, "usr_1", {"h4", "h5"}));
  EXPECT_EQ(codes("usr_1"), (std::vector<std::string>{"h4 active", "h5 active"}));

  // A set that cannot be stored whole leaves the old one.
  raw_->exec("CREATE TRIGGER refuse_h7 BEFORE INSERT ON recovery_codes WHEN NEW.code_hash = 'h7' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "h6" goes in before the trigger refuses "h7", so the failure has to undo that insert as well
  // as the removal of "h4" and "h5".
  EXPECT_FALSE(create_recovery_codes(*store_, "usr_1", {"h6", "h7"}));
  EXPECT_EQ(codes("usr_1"), (std::vector<std::string>{"h4 active", "h5 active"}));

  ASSERT_TRUE(delete_recovery_codes(*store_, "usr_1"));
  EXPECT_TRUE(codes("usr_1").empty());
  EXPECT_EQ(codes("usr_2"), (std::vector<std::string>{"x active"}));
}

}  // namespace
}  // namespace tarvel::merchant
