/*
 * Tests key rotation from path parsing up to whole HTTP requests against a service with a clock
 * the tests move. The Rotation fixture registers a shop, gives its first key a narrow policy and
 * signs in an owner; the tests then rotate that key and try both keys through
 * authenticate_api_key_request. Time matters throughout: owner_ is signed in at the starting
 * clock, so a test that moves the clock far enough needs a fresh sign-in for its step-up. Refusals
 * are checked by counting the stored keys as well as by status.
 */
#include "tarvel/merchant/routes/api_key_rotation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_reader.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/audit.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

// The two 404 bodies are kept apart because they come from different steps: the first means the
// path or method is no rotation, the second that the id names no active key of the merchant. They
// are compared byte for byte, with indentation and the final newline.
constexpr std::string_view kNotFound = "{\n  \"error\": \"not found\"\n}\n";
constexpr std::string_view kKeyNotFound = "{\n  \"error\": \"api key not found\"\n}\n";

TEST(RotationTarget, OnlyAPostToTheKeysRotatePath) {
  // Slashes are forgiven only at the two ends, and spaces only around the id. The method and the
  // word "rotate" are compared with their letter case.
  const std::tuple<std::string_view, std::string_view, std::optional<std::string>> cases[] = {
      {"POST", "/api/v1/security/api-keys/key_1/rotate", "key_1"},
      {"POST", "/api/v1/security/api-keys//key_1/rotate//", "key_1"},
      {"POST", "/api/v1/security/api-keys/ key_1 /rotate", "key_1"},
      {"POST", "/api/v1/security/api-keys/ /rotate", ""},  // names no key: "api key not found"
      {"GET", "/api/v1/security/api-keys/key_1/rotate", std::nullopt},
      {"post", "/api/v1/security/api-keys/key_1/rotate", std::nullopt},
      {"POST", "/api/v1/security/api-keys/key_1/revoke", std::nullopt},
      {"POST", "/api/v1/security/api-keys/key_1/rotate/now", std::nullopt},
      {"POST", "/api/v1/security/api-keys/key_1//rotate", std::nullopt},
      {"POST", "/api/v1/security/api-keys/rotate", std::nullopt},
      {"POST", "/api/v1/security/api-keys/key_1/Rotate", std::nullopt},
      {"POST", "/api/v1/other/key_1/rotate", std::nullopt},
  };
  for (const auto& [method, path, target] : cases) {
    EXPECT_EQ(rotation_target(method, path), target) << method << " " << path;
  }
}

class Rotation : public testing::HttpHarness {
 protected:
  void SetUp() override {
    // The base set-up must run first, since the lines below already use service_.
    HttpHarness::SetUp();
    auto made = register_merchant(*service_, "Shop");
    ASSERT_TRUE(made) << made.error().message();
    shop_ = made->merchant;
    old_key_ = std::string(made->api_key.plaintext.view());
    old_id_ = made->api_key.id;
    // Replaces the policy with scopes other than the "wallet.read" fallback and with a single
    // address, so a new key that merely got defaults would fail the checks on copied scopes and
    // addresses.
    ASSERT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = old_id_, .scopes_csv = "transfer.*",
                                                          .allowed_ips_csv = "203.0.113.7"}));
    owner_ = sign_in(add_user(shop_, "owner"));
  }

  // An empty id stands for the shop's first key; a test passes another id to rotate a different
  // one.
  testing::Answer rotate(std::string_view token, std::string_view body = {}, std::string_view id = {}) {
    return post(fmt::format("{}{}/rotate", kAPIKeyDetailPath, id.empty() ? old_id_ : id), {cookie(token)}, body);
  }

  // What a request with `key` from 203.0.113.7 that needs "transfer.quote" meets: "ok", "none" or
  // the refusal.
  std::string use(std::string_view key, std::string_view client = "203.0.113.7") {
    // Three outcomes are kept apart: an error means the key was refused for a reason, an empty
    // grant that no usable key was found, and a grant that the request may go on.
    auto grant = authenticate_api_key_request(service_->store(), key, client, "transfer.quote");
    if (!grant) return grant.error().message();
    return *grant ? "ok" : "none";
  }

  static boost::json::object answer_object(const testing::Answer& answer) {
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer.body;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
  }

  Merchant shop_;
  std::string old_key_;
  std::string old_id_;
  // The session token of an owner signed in at the starting clock, before any test moves it.
  std::string owner_;
};

TEST_F(Rotation, TheNewKeyWorksAtOnceAndTheOldOneUntilItsGrace) {
  const testing::Answer answer = rotate(owner_);
  ASSERT_EQ(answer.status, 201u) << answer.body;
  const boost::json::object body = answer_object(answer);
  const std::string new_key(body.at("api_key").as_string());
  const std::string new_id(body.at("id").as_string());
  EXPECT_EQ(new_key.size(), 56u);
  EXPECT_TRUE(new_id.starts_with("key_"));
  EXPECT_EQ(body.at("prefix").as_string(), new_key.substr(0, 12));
  // The clock starts at 2027-01-15T08:00:00Z, and a request without a body gets the default 24
  // hours.
  EXPECT_EQ(body.at("old_api_key_grace_until").as_string(), "2027-01-16T08:00:00Z");
  EXPECT_EQ(body.size(), 4u);

  // The new key keeps the old key's scopes and addresses.
  EXPECT_EQ(use(new_key), "ok");
  // The address differs from the allowed one only in its last number, so this refusal shows that
  // the address list was copied along with the scopes.
  EXPECT_EQ(use(new_key, "203.0.113.8"), "api key ip not allowed");
  auto listed = list_api_keys(service_->store(), shop_.id);
  ASSERT_TRUE(listed && listed->size() == 2u);
  // Keys are listed oldest first, so index 1 is the new one.
  EXPECT_EQ((*listed)[1].label, "rotated");

  auto audit = list_audit_logs(service_->store(), shop_.id, 10);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].category, "apikey");
  EXPECT_EQ((*audit)[0].action, "rotate");
  EXPECT_EQ((*audit)[0].target_id, old_id_);
  // No "grace_seconds" appears because the request did not name one.
  EXPECT_EQ((*audit)[0].details_json, R"({"new_api_key_id":")" + new_id + "\"}");

  // The limit is inclusive: at exactly 24 hours the old key still works, and one second later it
  // does not. The first late use is told that the grace has expired, while the next finds no key
  // at all, so the order of these calls matters.
  clock_.advance(24h);
  EXPECT_EQ(use(old_key_), "ok");
  clock_.advance(1s);
  EXPECT_EQ(use(old_key_), "api key rotation grace period expired");
  EXPECT_EQ(use(old_key_), "none");
  EXPECT_EQ(use(new_key), "ok");
  // A revoked key can be rotated no more.
  EXPECT_EQ(rotate(sign_in(add_user(shop_, "owner"))).body, kKeyNotFound);
}

TEST_F(Rotation, ZeroGraceRevokesTheOldKeyAtOnceAfterAStepUp) {
  clock_.advance(16min);  // the session's sign-in is no longer a recent re-verification
  const testing::Answer stale = rotate(owner_, R"({"grace_seconds":0})");
  EXPECT_EQ(stale.status, 401u);
  EXPECT_EQ(stale.body, "{\n  \"error\": \"step_up_required\",\n  \"reauth_required\": true\n}\n");
  // The refused request must leave no trace: still one key, and the old one still works.
  EXPECT_EQ(list_api_keys(service_->store(), shop_.id)->size(), 1u);
  EXPECT_EQ(use(old_key_), "ok");

  const testing::Answer answer = rotate(sign_in(add_user(shop_, "owner")), R"({"grace_seconds":0})");
  ASSERT_EQ(answer.status, 201u) << answer.body;
  const boost::json::object body = answer_object(answer);
  // Sixteen minutes after the 08:00 start with no grace added, so the old key's end is the moment
  // of the rotation itself.
  EXPECT_EQ(body.at("old_api_key_grace_until").as_string(), "2027-01-15T08:16:00Z");
  EXPECT_EQ(use(old_key_), "none");
  EXPECT_EQ(use(std::string(body.at("api_key").as_string())), "ok");
  // Reads the only rotation row directly: a zero grace must close the record at once and not leave
  // it waiting for a late use of the key.
  EXPECT_EQ(raw().execAndGet("SELECT state FROM api_key_rotations").getString(), "expired");

  // Any rotation hands out a working key, so a stale session makes none.
  const std::string rotated_id(body.at("id").as_string());
  EXPECT_EQ(rotate(owner_, R"({"grace_seconds": 3600})", rotated_id).status, 401u);
  // This rotates the key made by the rotation above, as the first one is already revoked. 08:16
  // plus 3600 seconds gives 09:16.
  const testing::Answer hour = rotate(sign_in(add_user(shop_, "owner")), R"({"grace_seconds": 3600})", rotated_id);
  ASSERT_EQ(hour.status, 201u) << hour.body;
  EXPECT_EQ(answer_object(hour).at("old_api_key_grace_until").as_string(), "2027-01-15T09:16:00Z");
}

TEST_F(Rotation, RefusalsAnswerWithoutMakingAKey) {
  auto other = register_merchant(*service_, "Other");
  ASSERT_TRUE(other);
  const std::string viewer = sign_in(add_user(shop_, "viewer"));
  const std::string security = sign_in(add_user(shop_, "security"));
  const std::string rotate_path = fmt::format("{}{}/rotate", kAPIKeyDetailPath, old_id_);
  struct Case {
    std::string_view name;
    testing::Answer answer;
    unsigned status;
    std::string_view body;  // empty: not compared
  };
  // The requests run while this array is being built, in the order listed, so all of them have
  // been served before the first comparison and before the keys are counted below.
  const Case cases[] = {
      {"another merchant's key", rotate(owner_, "", other->api_key.id), 404, kKeyNotFound},
      {"GET", get(rotate_path, {cookie(owner_)}), 404, kNotFound},
      {"revoke", post(fmt::format("{}{}/revoke", kAPIKeyDetailPath, old_id_), {cookie(owner_)}), 404, kNotFound},
      {"the collection", post(kAPIKeyDetailPath, {cookie(owner_)}), 404, kNotFound},
      {"a viewer", rotate(viewer), 403, "{\n  \"error\": \"insufficient permission\"\n}\n"},
      {"no session", post(rotate_path), 401, "{\n  \"error\": \"login required\"\n}\n"},
      {"not JSON", rotate(owner_, "grace_seconds=0"), 400, "{\n  \"error\": \"bad json\"\n}\n"},
      {"not an object", rotate(owner_, "[0]"), 400, "{\n  \"error\": \"bad json\"\n}\n"},
      {"not an integer", rotate(owner_, R"({"grace_seconds":"0"})"), 400, "{\n  \"error\": \"bad json\"\n}\n"},
      {"a fraction", rotate(owner_, R"({"grace_seconds":0.5})"), 400, "{\n  \"error\": \"bad json\"\n}\n"},
      {"negative", rotate(owner_, R"({"grace_seconds":-1})"), 400,
       "{\n  \"error\": \"grace_seconds must be between 0 and 86400\"\n}\n"},
      {"too long", rotate(owner_, R"({"grace_seconds":86401})"), 400,
       "{\n  \"error\": \"grace_seconds must be between 0 and 86400\"\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(c.answer.body, c.body) << c.name;
    }
  }
  // Registration gives each merchant one key, so a count of one shows that none of the requests
  // above made another.
  EXPECT_EQ(list_api_keys(service_->store(), shop_.id)->size(), 1u);
  EXPECT_EQ(list_api_keys(service_->store(), other->merchant.id)->size(), 1u);

  // The security role manages keys too, those whose scopes it holds, unless the settings are locked.
  MerchantPolicy locked = *get_merchant_policy(service_->store(), shop_.id).value();
  // The lock ends exactly where the clock stands after the 10 minute advance below, so the request
  // made then also shows that the end time itself is no longer locked.
  locked.settings_locked_until = clock_.now() + 10min;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), locked));
  const testing::Answer refused = rotate(security);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_NE(refused.body.find("settings_locked"), std::string::npos) << refused.body;
  clock_.advance(10min);
  // This 403 comes from the scope check, which runs after the step-up check, so the sign-in of 10
  // minutes ago still counts as recent. The key's "transfer.*" is more than the security role
  // holds.
  const testing::Answer beyond = rotate(security);
  EXPECT_EQ(beyond.status, 403u);
  EXPECT_EQ(beyond.body, "{\n  \"error\": \"insufficient permission\"\n}\n");
  EXPECT_EQ(list_api_keys(service_->store(), shop_.id)->size(), 1u);
  // With the scope narrowed to one the role holds, the same session succeeds, which shows that
  // only the scopes stood in the way before.
  ASSERT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = old_id_, .scopes_csv = "wallet.read"}));
  EXPECT_EQ(rotate(security).status, 201u);
}

}  // namespace
}  // namespace tarvel::merchant
