/*
 * Registers merchants through register_merchant against the fixture's store and checks what is
 * left behind: a full set of first records, or nothing at all. Results are read back through the
 * store functions, so the records are seen as later callers see them, and through direct SQL where
 * only row counts matter. One test makes the database itself refuse a step, to show that the steps
 * before it are undone too.
 */
#include "tarvel/merchant/accounts/registration.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using Registration = testing::ServiceTest;

TEST_F(Registration, AMerchantStartsWithItsFirstKeyEventAndPolicy) {
  start(Config{.brand_name = "Shop Console", .support_email = "help@shop.example"});
  auto made = register_merchant(*service_, "  Corner Shop \n");
  ASSERT_TRUE(made) << made.error().message();
  const Merchant& merchant = made->merchant;
  EXPECT_TRUE(merchant.id.starts_with("mrc_"));
  EXPECT_EQ(merchant.name, "Corner Shop");
  EXPECT_EQ(merchant.state, "active");
  EXPECT_EQ(made->note, kRegistrationNote);

  const APIKey& key = made->api_key;
  EXPECT_TRUE(key.id.starts_with("key_"));
  EXPECT_EQ(key.label, "default");
  EXPECT_EQ(key.plaintext.size(), 56u);
  // The prefix is the first 12 of the key's 56 characters, cut from the plaintext itself.
  EXPECT_EQ(key.prefix, key.plaintext.view().substr(0, 12));
  const std::string text(key.plaintext.view());
  // The policy lists five entries. The wallet scopes and intent.write match theirs literally,
  // while transfer.quote and webhook.read pass only through transfer.* and webhook.*.
  for (const std::string_view scope : {"wallet.read", "wallet.write", "transfer.quote", "intent.write", "webhook.read"}) {
    auto grant = authenticate_api_key_request(service_->store(), text, "203.0.113.7", scope);
    ASSERT_TRUE(grant && *grant) << scope;
    EXPECT_EQ((*grant)->merchant.id, merchant.id);
    EXPECT_EQ((*grant)->policy.scopes_csv, "wallet.read,wallet.write,transfer.*,intent.write,webhook.*");
  }
  // A scope outside the list fails the outer result; it is not reported as an empty grant.
  EXPECT_FALSE(authenticate_api_key_request(service_->store(), text, "203.0.113.7", "scanner.write"));

  auto events = list_events(service_->store(), merchant.id, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].type, "merchant.created");
  EXPECT_EQ((*events)[0].object_type, "merchant");
  EXPECT_EQ((*events)[0].object_id, merchant.id);
  // The comparison is byte for byte, so field order counts. In the format string doubled braces
  // stand for single ones, and the one {} takes the merchant's id.
  EXPECT_EQ((*events)[0].payload_json,
            fmt::format(R"({{"merchant":{{"id":"{}","name":"Corner Shop","state":"active",)"
                        R"("created_at":"2027-01-15T08:00:00Z","updated_at":"2027-01-15T08:00:00Z"}},)"
                        R"("wallet_creation":"none_on_signup","wallet_secret_policy":"client-held-only"}})",
                        merchant.id));

  auto policy = get_merchant_policy(service_->store(), merchant.id);
  ASSERT_TRUE(policy && *policy);
  EXPECT_EQ((*policy)->brand_name, "Shop Console");
  EXPECT_EQ((*policy)->support_email, "help@shop.example");

  // The key's text is in the answer that registration gives, and in no later one.
  const std::string answer = common::to_json(*made).value_or("");
  // Without this check the one below would prove little: it shows that the field is called
  // "plaintext" in the JSON when it is present.
  EXPECT_NE(answer.find(R"("plaintext":")" + text + "\""), std::string::npos) << answer;
  auto listed = list_api_keys(service_->store(), merchant.id);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(common::to_json((*listed)[0]).value_or("").find("plaintext"), std::string::npos);
}

TEST_F(Registration, ABlankNameStoresNothing) {
  // The name holds only white space, so it is empty once trimmed.
  auto made = register_merchant(*service_, " \t");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "merchant name required");
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM merchants").getInt(), 0);
}

TEST_F(Registration, AFailedStepLeavesNoPartOfTheMerchant) {
  // The trigger makes SQLite abort the insert of the merchant's first event, and its text comes
  // back as the error message. Rows already written by then must be rolled back with it.
  raw().exec("CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no events'); END");
  auto made = register_merchant(*service_, "Shop");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "no events");
  for (const char* table : {"merchants", "api_keys", "api_key_policies", "merchant_policies"}) {
    EXPECT_EQ(raw().execAndGet(fmt::format("SELECT COUNT(1) FROM {}", table)).getInt(), 0) << table;
  }
}

}  // namespace
}  // namespace tarvel::merchant
