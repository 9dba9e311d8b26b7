/*
 * Creates API keys through the store, presents them as a request would, and checks both the answer
 * and the rows left behind. add_key files each new key's id under its text, so that column and
 * usage can read that key's rows over the raw connection. The tests move clock_ themselves, which
 * makes use stamps, minute windows and grace ends exact to the second.
 */
#include "tarvel/merchant/store/api_keys.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/api_key_rotations.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

// Fixed rather than generated, so that its hash can be compared with a constant. It has the length
// of a generated key: tvl_key_ and 48 hex digits make 56 characters.
constexpr std::string_view kKeyText = "tvl_key_0123456789abcdef0123456789abcdef0123456789abcdef";

class APIKeys : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const Merchant shop{.id = "mrc_shop", .name = "Shop", .state = "active", .created_at = clock_.now(),
                        .updated_at = clock_.now()};
    ASSERT_TRUE(create_merchant(*store_, shop));
  }

  // A new key of the shop with the given policy (none when `scopes` is nullopt); its text.
  std::string add_key(std::optional<std::string> scopes, std::string ips = "", std::string text = new_api_key()) {
    const APIKey key{.id = new_id("key"), .merchant_id = "mrc_shop", .label = "default",
                     .prefix = text.substr(0, kAPIKeyPrefixLength), .created_at = clock_.now(),
                     .updated_at = clock_.now(), .plaintext = common::SecretString(text)};
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function returning a
    // string cannot do.
    EXPECT_TRUE(create_api_key(*store_, key));
    if (scopes) {
      EXPECT_TRUE(upsert_api_key_policy(
          *store_, {.api_key_id = key.id, .scopes_csv = *scopes, .allowed_ips_csv = ips, .last_rotated_at = clock_.now()}));
    }
    key_ids_[text] = key.id;
    return text;
  }

  // The column name is formatted into the SQL because a placeholder can bind only values, so pass
  // literals. A result of -1 means the key has no row.
  std::int64_t column(std::string_view text, std::string_view name) {
    SQLite::Statement query(*raw_, fmt::format("SELECT {} FROM api_keys WHERE id = ?1", name));
    query.bind(1, key_ids_.at(std::string(text)));
    return query.executeStep() ? query.getColumn(0).getInt64() : -1;
  }

  // A key without a counted use gives an empty list, which is how the tests see that a refused
  // request was not counted.
  std::vector<std::pair<std::int64_t, std::int64_t>> usage(std::string_view text) {
    SQLite::Statement query(*raw_,
                            "SELECT window_start, count FROM api_key_usage_counters WHERE api_key_id = ?1 "
                            "ORDER BY window_start");
    query.bind(1, key_ids_.at(std::string(text)));
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    while (query.executeStep()) rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getInt64());
    return rows;
  }

  std::map<std::string, std::string> key_ids_;
};

TEST_F(APIKeys, AKeyIsFoundByTheHashOfItsTrimmedText) {
  const std::string generated = new_api_key();
  EXPECT_EQ(generated.size(), 56u);
  EXPECT_TRUE(generated.starts_with(kAPIKeyMark));

  const std::string text = add_key("wallet.read", "", std::string(kKeyText));
  {
    // The block ends this statement, and with it its open read of api_keys, before the calls below
    // write to that table.
    SQLite::Statement stored(*raw_, "SELECT hash, prefix, state FROM api_keys");
    ASSERT_TRUE(stored.executeStep());
    // SHA-256 of the key text, as another implementation computes it.
    EXPECT_EQ(stored.getColumn(0).getString(), "83ab1563f3e99db8c163ad5b86425437e81fcc53da79f7d4d35d11b39bde2cd8");
    EXPECT_EQ(stored.getColumn(1).getString(), "tvl_key_0123");
    EXPECT_EQ(stored.getColumn(2).getString(), "active");
  }

  common::Time last_use{};
  // Each round reads the stamp left by the round before: the first finds the zero time, the second
  // a use 5 seconds old. The padded texts must find the same key as the bare one.
  for (const std::string& presented : {" " + text + " ", text + "\n", text}) {
    clock_.advance(5s);
    auto found = authenticate_api_key(*store_, presented);
    ASSERT_TRUE(found && *found) << "'" << presented << "'";
    EXPECT_EQ((*found)->merchant.id, "mrc_shop");
    EXPECT_EQ((*found)->key.prefix, "tvl_key_0123");
    EXPECT_EQ((*found)->key.last_used_at, last_use);  // as read, before this use
    EXPECT_TRUE((*found)->key.plaintext.empty());
    EXPECT_EQ(column(text, "last_used_at"), clock_.now().unix_seconds());
    EXPECT_EQ(column(text, "updated_at"), clock_.now().unix_seconds());
    last_use = clock_.now();
  }
  // No match is a success that holds nothing, not an error. The stored 12-character prefix is no
  // match by itself.
  for (const std::string_view unknown : {"", "  \n", "tvl_key_0123"}) {
    auto found = authenticate_api_key(*store_, unknown);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << "'" << unknown << "'";
  }

  // Gives the two keys different creation times, so that the order expected below, older first,
  // does not rest on a tie.
  clock_.advance(1s);
  const std::string newer = add_key("wallet.read");
  auto listed = list_api_keys(*store_, "mrc_shop");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, key_ids_[text]);
  EXPECT_EQ((*listed)[1].id, key_ids_[newer]);
  ASSERT_TRUE(revoke_api_key(*store_, key_ids_[text]));
  EXPECT_FALSE(*authenticate_api_key(*store_, text));
  EXPECT_EQ(list_api_keys(*store_, "mrc_shop")->size(), 1u);
}

TEST_F(APIKeys, RequestChecksRunInOrderAndAFoundKeyIsAlwaysStamped) {
  struct Case {
    std::optional<std::string> scopes;  // nullopt: no policy
    std::string ips;
    std::string_view client;
    std::string_view required;
    std::string_view failure;  // empty: allowed
  };
  const Case cases[] = {
      {"wallet.write", "", "203.0.113.7", "wallet.read", "api key missing required scope: wallet.read"},
      {"transfer.write", "", "203.0.113.7", "transfer.read", ""},
      {"transfer.write", "", "203.0.113.7", "transfer.quote", ""},
      {" * ", "", "203.0.113.7", "scanner.write", ""},
      {"", "", "203.0.113.7", "wallet.read", "api key missing required scope: wallet.read"},
      {"wallet.read", "203.0.113.7", "203.0.113.7", "wallet.read", ""},
      {"wallet.read", "203.0.113.7", "203.0.113.8", "wallet.read", "api key ip not allowed"},
      {"wallet.read", "203.0.113.0/24", "203.0.113.7", "wallet.read", "api key ip not allowed"},
      // The scope is checked before the address.
      {"wallet.write", "203.0.113.7", "203.0.113.8", "wallet.read", "api key missing required scope: wallet.read"},
      {std::nullopt, "", "203.0.113.7", "wallet.read", "api key policy missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {} / {}", c.scopes.value_or("(none)"), c.ips, c.client, c.required));
    const std::string text = add_key(c.scopes, c.ips);
    clock_.advance(1min);
    auto grant = authenticate_api_key_request(*store_, text, c.client, c.required);
    if (c.failure.empty()) {
      ASSERT_TRUE(grant) << grant.error().message();
      ASSERT_TRUE(*grant);
      EXPECT_EQ((*grant)->merchant.id, "mrc_shop");
      EXPECT_EQ((*grant)->policy.scopes_csv, *c.scopes);
      EXPECT_EQ(usage(text).size(), 1u);
    } else {
      // A refusal is an error and leaves no usage row, but the stamp checked after this branch is
      // still written.
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().message(), c.failure);
      EXPECT_TRUE(usage(text).empty());
    }
    EXPECT_EQ(column(text, "last_used_at"), clock_.now().unix_seconds());
  }
  // Unlike a refusal, a text that matches no key is a success holding nothing, so callers can tell
  // the two apart.
  auto unknown = authenticate_api_key_request(*store_, "tvl_key_unknown", "203.0.113.7", "wallet.read");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(APIKeys, UseIsCountedPerKeyAndMinute) {
  const std::string text = add_key("wallet.read");
  const std::int64_t minute = clock_.now().unix_seconds() / 60 * 60;
  // The steps add up, giving uses at 0, 59 and 60 seconds. The clock must start on a whole minute:
  // from second 30 the same steps would put one use in the first minute and two in the next.
  for (auto step : {0s, 59s, 1s}) {
    clock_.advance(step);
    ASSERT_TRUE(authenticate_api_key_request(*store_, text, "203.0.113.7", "wallet.read"));
  }
  // 1,800,000,000 is a whole minute: two uses in its first minute, one in the next.
  using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(usage(text), (Rows{{minute, 2}, {minute + 60, 1}}));
}

TEST_F(APIKeys, ARotatedKeyWorksUntilItsGraceAndIsRevokedAtTheFirstUseAfter) {
  const std::string old_key = add_key("transfer.*");
  const std::string new_key = add_key("transfer.*");
  ASSERT_TRUE(record_api_key_rotation(*store_, key_ids_[old_key], key_ids_[new_key], clock_.now() + 24h));

  // At exactly the end of the grace the old key still passes a request; one second later it fails.
  // value_or turns an error into an empty grant, so either one fails the expectation.
  clock_.advance(24h);
  EXPECT_TRUE(authenticate_api_key_request(*store_, old_key, "", "transfer.quote").value_or(std::nullopt));
  clock_.advance(1s);
  auto late = authenticate_api_key_request(*store_, old_key, "", "transfer.quote");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "api key rotation grace period expired");
  // The late use has revoked the old key, so the next one finds no key at all instead of reporting
  // the grace again.
  auto after = authenticate_api_key_request(*store_, old_key, "", "transfer.quote");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(raw_->execAndGet("SELECT state FROM api_key_rotations").getString(), "expired");
  EXPECT_TRUE(authenticate_api_key_request(*store_, new_key, "", "transfer.quote").value_or(std::nullopt));
}

TEST_F(APIKeys, TheBackgroundPassRevokesKeysPastTheirGrace) {
  const std::string due = add_key("wallet.read");
  const std::string later = add_key("wallet.read");
  const std::string fresh = add_key("wallet.read");
  ASSERT_TRUE(record_api_key_rotation(*store_, key_ids_[due], key_ids_[fresh], clock_.now() + 1h));
  ASSERT_TRUE(record_api_key_rotation(*store_, key_ids_[later], key_ids_[fresh], clock_.now() + 2h));
  // The pass returns the number of rotations it expired. It counts a grace ending at this very
  // second as over, where the request check still lets the key through.
  EXPECT_EQ(expire_api_key_rotations(*store_), 0);
  clock_.advance(1h);  // a grace that ends now is over
  EXPECT_EQ(expire_api_key_rotations(*store_), 1);
  EXPECT_FALSE(*authenticate_api_key(*store_, due));
  EXPECT_TRUE(*authenticate_api_key(*store_, later));
  // The rotation expired above is not counted twice, and the other still has an hour to run.
  EXPECT_EQ(expire_api_key_rotations(*store_), 0);
}

}  // namespace
}  // namespace tarvel::merchant
