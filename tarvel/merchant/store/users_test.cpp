/*
 * Exercises the account and session functions of the merchant store against a real SQLite
 * database. Each test writes through the store's functions, then checks the outcome by reading
 * back through them or, where the stored form matters, by querying the tables directly through the
 * fixture's raw connection. The fixture's clock moves only when a test advances it, so timestamps
 * can be compared exactly. Lookups return a result around an optional: an outer failure is an
 * error, while an inner empty value means no match.
 */
#include "tarvel/merchant/store/users.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

// 32 bytes as 64 hex digits.
constexpr std::string_view kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kTotpSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

class AccountRecords : public testing::StoreTest {
 protected:
  // The email is passed on exactly as given, so tests can feed in untidy addresses. `created` sets
  // both timestamps, which lets a test choose the list order.
  User user(std::string id, std::string merchant_id, std::string email, std::int64_t created = 1'000) {
    return User{.id = std::move(id), .merchant_id = std::move(merchant_id), .email = std::move(email),
                .display_name = "Ann", .role = "owner", .state = "active",
                .created_at = common::Time::from_unix(created), .updated_at = common::Time::from_unix(created)};
  }
  // Reads the column past the store's functions, so a sealed value comes back still sealed. "(no
  // row)" keeps a missing user distinct from one whose secret is empty.
  std::string stored_secret(std::string_view id) {
    SQLite::Statement query(*raw_, "SELECT twofa_secret FROM users WHERE id = ?1");
    query.bind(1, std::string(id));
    return query.executeStep() ? query.getColumn(0).getString() : "(no row)";
  }
  // Keeps the order of the records, so ElementsAre checks sorting as well as membership.
  std::vector<std::string> ids(const auto& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
      // Chosen at compile time: records that wrap a `user` give its id, while others, such as
      // sessions, give their own.
      if constexpr (requires { record.user; }) {
        out.push_back(record.user.id);
      } else {
        out.push_back(record.id);
      }
    }
    return out;
  }
};

TEST_F(AccountRecords, UsersKeepTheirSecondFactorSealedAtRest) {
  // The key must be set before the first create, because a secret written without a key is stored
  // plain.
  ASSERT_TRUE(store_->set_data_encryption_key(kKey, PassPhrase::refused));
  ASSERT_TRUE(create_user(*store_, "hash", "salt", kTotpSecret, user("usr_1", "mrc_a", " Ann@Shop.EXAMPLE ", 200)));
  ASSERT_TRUE(create_user(*store_, "hash", "salt", "", user("usr_2", "mrc_a", "bob@shop.example", 100)));
  ASSERT_TRUE(create_user(*store_, "hash", "salt", "", user("usr_3", "mrc_b", "ann@shop.example")));

  const std::string at_rest = stored_secret("usr_1");
  // The 13-character prefix leaves 80 characters for the sealed form of a 32-character secret.
  EXPECT_EQ(at_rest.size(), 93u);
  EXPECT_TRUE(at_rest.starts_with("tarvel2fa:v1:"));
  // An absent secret stays empty even with a key set, so it is not mistaken for a sealed one.
  EXPECT_EQ(stored_secret("usr_2"), "");

  auto found = get_user_by_email(*store_, "mrc_a", "ANN@shop.example\n");
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->user.id, "usr_1");
  EXPECT_EQ((*found)->user.email, "ann@shop.example");
  EXPECT_EQ(std::string((*found)->twofa_secret.view()), kTotpSecret);
  EXPECT_EQ((*found)->password_hash, "hash");
  EXPECT_EQ((*found)->password_salt, "salt");
  EXPECT_FALSE(get_user_by_email(*store_, "mrc_c", "ann@shop.example")->has_value());

  // Uniqueness covers merchant and email together: usr_3 could use this address under mrc_b, but
  // mrc_a already has it through usr_1's normalised form.
  auto duplicate = create_user(*store_, "h", "s", "", user("usr_4", "mrc_a", "ann@shop.example"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: users.merchant_id, users.email");
  EXPECT_EQ(*user_count(*store_), 3);
  // Oldest first by creation time, not insertion: usr_2 (100) precedes usr_1 (200) although it was
  // written later.
  EXPECT_THAT(ids(*list_users(*store_, "mrc_a")), ElementsAre("usr_2", "usr_1"));
}

TEST_F(AccountRecords, PlainSecretsStillReadAndSealedOnesNeedTheKey) {
  ASSERT_TRUE(create_user(*store_, "hash", "salt", kTotpSecret, user("usr_plain", "mrc_a", "plain@shop.example")));
  EXPECT_EQ(stored_secret("usr_plain"), kTotpSecret);  // no key yet: stored plain

  ASSERT_TRUE(store_->set_data_encryption_key(kKey, PassPhrase::refused));
  EXPECT_EQ(std::string((*get_user(*store_, "usr_plain"))->twofa_secret.view()), kTotpSecret);
  // Moves time on so the update's stamp differs from the starting time and can be checked below.
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(update_user_twofa(*store_, "usr_plain", kTotpSecret, true));  // sealed when written again
  EXPECT_TRUE(stored_secret("usr_plain").starts_with("tarvel2fa:v1:"));
  const auto updated = (*get_user(*store_, "usr_plain"))->user;
  EXPECT_TRUE(updated.twofa_enabled);
  EXPECT_EQ(updated.updated_at, testing::kTestNow + std::chrono::seconds(30));

  ASSERT_TRUE(store_->set_data_encryption_key("", PassPhrase::refused));
  auto unreadable = get_user(*store_, "usr_plain");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "encrypted 2FA secret present but no data encryption key configured");
  // Here the outer result fails, unlike a lookup that matches nobody: an unreadable secret is
  // reported as an error, not as a missing user.
  EXPECT_FALSE(get_user_by_email(*store_, "mrc_a", "plain@shop.example").has_value());
  EXPECT_EQ(list_users(*store_, "mrc_a")->size(), 1u);  // the list opens no secret
}

TEST_F(AccountRecords, APassPhraseKeyIsLoggedOnce) {
  ASSERT_TRUE(store_->set_data_encryption_key("a pass phrase of at least thirty-two bytes", PassPhrase::accepted));
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_TRUE(log_lines_[0].starts_with("[WARN] merchant store: the data encryption key is a pass phrase"));
  // The same text as above, so only the PassPhrase argument decides between acceptance and
  // refusal.
  auto refused = store_->set_data_encryption_key("a pass phrase of at least thirty-two bytes", PassPhrase::refused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kKeyFormRefusal);
  EXPECT_TRUE(store_->data_key().present());  // the earlier key stays
}

TEST_F(AccountRecords, UserUpdatesStampNowAndIgnoreUnknownIds) {
  ASSERT_TRUE(create_user(*store_, "old", "oldsalt", "", user("usr_1", "mrc_a", "ann@shop.example")));
  // The user was created with stamps of 1,000, so any field equal to `now` must have been written
  // by an update.
  clock_.advance(std::chrono::seconds(60));
  const common::Time now = clock_.now();
  ASSERT_TRUE(update_user_state(*store_, "usr_1", "locked"));
  ASSERT_TRUE(update_user_password(*store_, "usr_1", "new", "newsalt"));
  ASSERT_TRUE(mark_user_email_verified(*store_, "usr_1"));
  ASSERT_TRUE(touch_user_login(*store_, "usr_1"));
  const StoredUser stored = std::move(**get_user(*store_, "usr_1"));
  EXPECT_EQ(stored.user.state, "locked");
  EXPECT_EQ(stored.password_hash, "new");
  EXPECT_EQ(stored.password_salt, "newsalt");
  EXPECT_EQ(stored.user.password_changed_at, now);
  EXPECT_EQ(stored.user.email_verified_at, now);
  EXPECT_EQ(stored.user.last_login_at, now);
  EXPECT_EQ(stored.user.updated_at, now);
  // An update that matches no row still succeeds, so callers can't use the status to learn whether
  // the user exists.
  for (const auto& status : {update_user_state(*store_, "usr_none", "locked"), touch_user_login(*store_, "usr_none"),
                             update_user_twofa(*store_, "usr_none", kTotpSecret, true)}) {
    EXPECT_TRUE(status.has_value());
  }
}

TEST_F(AccountRecords, SessionsAreFoundByTokenHashWhileActive) {
  // Sessions expire 12 hours after `created`: one created at 100 expires at 43,300.
  const auto session = [](std::string id, std::string user_id, std::int64_t created) {
    const common::Time at = common::Time::from_unix(created);
    return UserSession{.id = std::move(id), .user_id = std::move(user_id), .merchant_id = "mrc_a", .state = "active",
                       .ip_address = "203.0.113.7", .created_at = at, .last_seen_at = at,
                       .expires_at = at + std::chrono::hours(12), .step_up_at = at};
  };
  ASSERT_TRUE(create_session(*store_, "hash_1", session("sess_1", "usr_1", 100)));
  ASSERT_TRUE(create_session(*store_, "hash_2", session("sess_2", "usr_1", 200)));
  ASSERT_TRUE(create_session(*store_, "hash_3", session("sess_3", "usr_1", 300)));
  ASSERT_TRUE(create_session(*store_, "hash_4", session("sess_4", "usr_2", 400)));
  // The id and user are both new, so the repeated token hash alone causes the refusal.
  EXPECT_FALSE(create_session(*store_, "hash_1", session("sess_5", "usr_2", 500)).has_value());  // unique hash

  EXPECT_EQ((*get_session_by_token_hash(*store_, "hash_2"))->ip_address, "203.0.113.7");
  // Newest first, the reverse of the user list: 300, 200, 100.
  EXPECT_THAT(ids(*list_sessions(*store_, "usr_1")), ElementsAre("sess_3", "sess_2", "sess_1"));

  const common::Time expiry = common::Time::from_unix(9'000);
  // The caller supplies the expiry and step-up time, and a zero step-up clears the earlier one.
  // The last-seen time comes from the store's clock.
  ASSERT_TRUE(touch_session(*store_, "sess_1", expiry, common::Time()));
  const UserSession touched = **get_session_by_token_hash(*store_, "hash_1");
  EXPECT_EQ(touched.expires_at, expiry);
  EXPECT_TRUE(touched.step_up_at.is_zero());
  EXPECT_EQ(touched.last_seen_at, testing::kTestNow);

  // The last argument names the session to spare and is trimmed first, so sess_2 survives while
  // sess_1 and sess_3 are revoked.
  ASSERT_TRUE(revoke_user_sessions(*store_, "usr_1", " sess_2 "));
  EXPECT_THAT(ids(*list_sessions(*store_, "usr_1")), ElementsAre("sess_2"));
  EXPECT_FALSE(get_session_by_token_hash(*store_, "hash_1")->has_value());
  // A blank name spares nothing, so sess_2 goes too.
  ASSERT_TRUE(revoke_user_sessions(*store_, "usr_1", "  "));
  EXPECT_TRUE(list_sessions(*store_, "usr_1")->empty());
  ASSERT_TRUE(revoke_session(*store_, "sess_4"));
  EXPECT_TRUE(list_sessions(*store_, "usr_2")->empty());
  // Revoking changes the state and keeps the row: sess_1 to sess_4 remain, and sess_5 was never
  // stored.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM user_sessions WHERE state = 'revoked'").getInt(), 4);
}

}  // namespace
}  // namespace tarvel::merchant
