// The merchant, wallet and address endpoints through the listener's whole chain.
#include "tarvel/merchant/routes/merchant_endpoints.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_reader.h"
#include "common/secret_input.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::merchant {
namespace {

using testing::ApiHarness;
using testing::Answer;
using testing::object_of;
using testing::kAdminToken;
using testing::Registered;

std::string error_of(const Answer& answer) {
  const auto object = object_of(answer);
  return object.contains("error") ? std::string(object.at("error").as_string()) : std::string("<no error>");
}

// toupper is undefined for negative values other than EOF, hence the cast to unsigned char first.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A ring wallet made from fixed entropy: its address and mnemonic are known to the test.
wallet::RingWalletConfig fixed_wallet(std::uint8_t fill) {
  // The entropy is 32 bytes of the same value, so equal fills give the same wallet on each run and
  // the tests use different fills to keep their addresses apart.
  auto config = wallet::create_ring_wallet_config_from_entropy(&merchant_chain_params(), common::Bytes(32, fill));
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return std::move(*config);
}

// A POST of `body` with `headers` and no connection behind it, for calling a handler directly and
// reading its answer as the handler gives it to the server.
class RecordedPost final : public common::http::Exchange {
 public:
  RecordedPost(std::string body, const std::vector<std::pair<std::string, std::string>>& headers)
      : body_(std::move(body)) {
    // Only the method and headers are filled in, so this suits handlers that do not look at the
    // path or query.
    request_.method = "POST";
    for (const auto& [name, value] : headers) request_.headers.set(name, value);
  }
  const common::http::Request& request() const override { return request_; }
  // Both reads cut the body at the limit instead of failing, and neither uses it up. How a handler
  // treats a body that is too long therefore cannot be tested with this class.
  common::Result<std::string> read_body(std::size_t limit) override { return read_body_prefix(limit); }
  common::Result<std::string> read_body_prefix(std::size_t limit) override { return body_.substr(0, limit); }
  common::Status respond(common::http::Response response) override {
    // Kept as the handler built it, including flags such as wipe_body that a client never sees; a
    // second answer would replace the first.
    response_ = std::move(response);
    return {};
  }
  // A handler that streams its success, as wallet creation does, gets a failure here and leaves no
  // recorded answer.
  common::Status respond_stream(unsigned, common::http::Headers) override { return common::fail("no stream"); }
  common::Status write_stream(std::string_view) override { return common::fail("no stream"); }
  common::Result<std::unique_ptr<common::net::Conn>> take_over() override { return common::fail("no connection"); }
  std::stop_token stop_token() const override { return {}; }

  const common::http::Response& response() const { return response_; }

 private:
  common::http::Request request_;
  std::string body_;
  // Status 0 means that the handler has not answered, which no real status can be mistaken for.
  common::http::Response response_{.status = 0};
};

// Requests made through these helpers pass the listener and the guards, while count reads the
// database beneath them, so a test can compare what an answer says with what was stored.
class MerchantEndpoints : public ApiHarness {
 protected:
  Answer admin_register(std::string body, std::string token = std::string(kAdminToken)) {
    return call("POST", "/api/v1/admin/register", {{"Authorization", "Bearer " + token}}, std::move(body));
  }
  Answer create(const Registered& shop, std::string body) {
    return call("POST", "/api/v1/wallets", {shop.auth()}, std::move(body));
  }
  // The query must yield a row with an integer first, as COUNT does; execAndGet throws when there
  // is no row.
  std::int64_t count(std::string_view sql) { return raw().execAndGet(std::string(sql)).getInt64(); }
};

// The refusals run first so that the merchant count can still be held to zero; the restart with
// another configuration comes last because it replaces the service the earlier steps use.
TEST_F(MerchantEndpoints, AdminRegistration) {
  EXPECT_EQ(admin_register(R"({"name":"Shop"})", "wrong").status, 401u);
  const Answer blank = admin_register(R"({"name":"   "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(error_of(blank), "merchant name required");
  // The body stops in the middle of the object, so decoding fails before any name is looked at.
  EXPECT_EQ(error_of(admin_register("{\"name\":")), "bad json");
  EXPECT_EQ(call("GET", "/api/v1/admin/register", {{"Authorization", std::string("Bearer ") + std::string(kAdminToken)}})
                .status,
            405u);
  // Covers the four refusals above together: wrong token, blank name, broken JSON and wrong
  // method.
  EXPECT_EQ(count("SELECT COUNT(1) FROM merchants"), 0);

  // The padded name must come back as "Shop", and the wallet label must be accepted without a
  // wallet being made, which the checks on "wallet", "wallet_export" and the wallets table
  // confirm.
  const Answer made = admin_register(R"({"name":" Shop ","wallet_label":"main"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto bootstrap = object_of(made);
  EXPECT_TRUE(std::string(bootstrap.at("merchant").at("id").as_string()).starts_with("mrc_"));
  EXPECT_EQ(bootstrap.at("merchant").at("name").as_string(), "Shop");
  EXPECT_EQ(bootstrap.at("api_key").at("plaintext").as_string().size(), 56u);
  EXPECT_EQ(bootstrap.at("api_key").at("label").as_string(), "default");
  EXPECT_EQ(bootstrap.at("note").as_string(), kRegistrationNote);
  EXPECT_FALSE(bootstrap.contains("wallet"));
  EXPECT_FALSE(bootstrap.contains("wallet_export"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM events WHERE type = 'merchant.created'"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM wallets"), 0);

  // Uses the key from the answer, since that is the one place its full text is shown; /me must
  // then name the merchant just made.
  const std::string key(bootstrap.at("api_key").at("plaintext").as_string());
  const Answer me = call("GET", "/api/v1/me", {{"X-API-Key", key}});
  EXPECT_EQ(object_of(me).at("id"), bootstrap.at("merchant").at("id"));

  // The harness leaves public registration off, so a well-formed request is still refused.
  const Answer closed = call("POST", "/public/register", {}, R"({"name":"Shop"})");
  EXPECT_EQ(closed.status, 403u);
  EXPECT_EQ(error_of(closed), "public registration disabled");
  // An empty configuration has no admin token. Even the right-looking token then gets a 403 with
  // its own text, not the 401 of a wrong one.
  start({});
  const Answer unconfigured = admin_register(R"({"name":"Shop"})");
  EXPECT_EQ(unconfigured.status, 403u);
  EXPECT_EQ(error_of(unconfigured), "admin token not configured");
}

// An answer that hands out a new key is marked for the server to wipe once written, and reads as
// any answer; a refusal carries no secret and is not marked.
TEST_F(MerchantEndpoints, AnswersCarryingANewKeyAreMarkedForWiping) {
  // Calls the handler directly because wipe_body belongs to the response object and cannot be seen
  // in an answer read from a socket.
  const auto answer = [this](std::string body) {
    RecordedPost post(std::move(body), {{"Authorization", "Bearer " + std::string(kAdminToken)}});
    handle_admin_register(*service_, post);
    return post.response();
  };
  const common::http::Response made = answer(R"({"name":"Shop"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  EXPECT_TRUE(made.wipe_body);
  // Wrapped as an Answer so that object_of can parse it.
  const auto bootstrap = object_of(Answer{.status = made.status, .body = made.body});
  const std::string key(bootstrap.at("api_key").at("plaintext").as_string());
  // The key is used through the real chain to show that marking the body did not spoil its text.
  EXPECT_EQ(object_of(call("GET", "/api/v1/me", {{"X-API-Key", key}})).at("id"), bootstrap.at("merchant").at("id"));

  const common::http::Response refused = answer(R"({"name":"  "})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_FALSE(refused.wipe_body);
}

// An address-only record holds no secret; the same address in upper case is the same record and
// stores nothing; another workspace's record of it is allowed with a warning naming it.
TEST_F(MerchantEndpoints, ClientAddressRecords) {
  const Registered shop = register_shop("Shop");
  const std::string address = fixed_wallet(1).address;
  // The doubled braces are fmt's escape for literal ones; only the inner {} takes the address.
  const Answer made = create(shop, fmt::format(R"({{"label":"till","mode":"client_address","address":"{}"}})", address));
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto result = object_of(made);
  EXPECT_EQ(result.at("mode").as_string(), "client_address");
  EXPECT_EQ(result.at("unlock_state").as_string(), "address_only");
  EXPECT_EQ(result.at("wallet").at("state").as_string(), "waiting_for_unlock");
  EXPECT_EQ(result.at("wallet").at("kind").as_string(), "non_custodial");
  EXPECT_EQ(result.at("note").as_string(), kCreationNote);
  EXPECT_EQ(result.at("warnings"), (boost::json::array{kSecretWarning, kMnemonicWarning}));
  // Compares the whole object, so a key or mnemonic turning up for an address-only wallet would
  // fail the test, as would a missing empty db_path.
  EXPECT_EQ(result.at("wallet_export"), (boost::json::object{{"address", address}, {"db_path", ""}}));
  const std::string wallet_id(result.at("wallet").at("id").as_string());
  EXPECT_EQ(count("SELECT COUNT(1) FROM events WHERE type = 'wallet.created'"), 1);
  // The record names a directory, but nothing is created on disk for an address without keys.
  EXPECT_FALSE(std::filesystem::exists(std::string(result.at("wallet").at("wallet_dir").as_string())));

  // "address_only" is accepted as another name for client_address. A reuse still answers 201, so
  // the note, the warning and the unchanged counts are what tell it from a creation.
  const Answer reused =
      create(shop, fmt::format(R"({{"mode":"address_only","address":"{}"}})", upper(address)));
  ASSERT_EQ(reused.status, 201u) << reused.body;
  EXPECT_EQ(object_of(reused).at("wallet").at("id").as_string(), wallet_id);
  EXPECT_EQ(object_of(reused).at("note").as_string(), kReuseNote);
  EXPECT_EQ(object_of(reused).at("warnings"), (boost::json::array{kReuseWarning}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM wallets"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM events WHERE type = 'wallet.created'"), 1);

  // Reuse stops at the merchant: the same address under a second one gets a record and id of its
  // own. The extra warning carries the first merchant's id and its label "till", set at the top of
  // this test.
  const Registered other = register_shop("Other");
  const Answer duplicate = create(other, fmt::format(R"({{"mode":"watch_address","address":"{}"}})", address));
  ASSERT_EQ(duplicate.status, 201u) << duplicate.body;
  EXPECT_NE(object_of(duplicate).at("wallet").at("id").as_string(), wallet_id);
  EXPECT_EQ(object_of(duplicate).at("warnings"),
            (boost::json::array{kSecretWarning, kMnemonicWarning,
                                fmt::format("Duplicate address warning: this address is already attached to another "
                                            "workspace (merchant_id={}, label=till).",
                                            shop.merchant.id)}));

  // A wallet that cannot be read yet is not an error: the answer is a 200 whose fields say that
  // the balance is missing and why.
  const Answer balance = call("GET", "/api/v1/wallets/" + wallet_id, {shop.auth()});
  ASSERT_EQ(balance.status, 200u) << balance.body;
  EXPECT_EQ(object_of(balance).at("state").as_string(), "waiting_for_unlock");
  EXPECT_EQ(object_of(balance).at("balance_available").as_bool(), false);
  EXPECT_EQ(object_of(balance).at("_status_error").as_string(), kBalanceNeedsUnlock);
  // Pins the number of members, so adding or dropping a field of the balance answer has to be
  // reflected here.
  EXPECT_EQ(object_of(balance).size(), 11u);
}

TEST_F(MerchantEndpoints, RefusedCreations) {
  const Registered shop = register_shop();
  // An empty error means that the exact text is not compared; the loop below then decides what is
  // checked instead.
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"mode":"import"})",
       "legacy scan/spend private-key import disabled; use create, restore_mnemonic, or client_address"},
      {R"({"mode":"private_keys"})",
       "legacy scan/spend private-key import disabled; use create, restore_mnemonic, or client_address"},
      {R"({"mode":"custodial"})", "wallet mode must be create, restore_mnemonic, or client_address"},
      {R"({"mode":"client_address","address":"  "})", "address required for client_address wallet mode"},
      {R"({"mode":"client_address","address":"tvlr1qqqq"})", ""},  // any decoder refusal, wrapped
      {R"({"mode":"restore","mnemonic":"abandon abandon"})", ""},
      {R"({"mode":5})", "bad json"},
      {"", "bad json"},
  };
  // Three ways through: a row with a text must match it exactly; a row without one whose body
  // mentions "address", here the tvlr1qqqq one, must start with the wrapper's prefix; the short
  // mnemonic row is held to its status alone.
  for (const Case& c : cases) {
    const Answer refused = create(shop, c.body);
    EXPECT_EQ(refused.status, 400u) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(refused), c.error) << c.body;
    } else if (c.body.find("address") != std::string::npos) {
      EXPECT_TRUE(error_of(refused).starts_with("bad Murok-native address: ")) << error_of(refused);
    }
  }
  // Checked once after all rows, so a refusal that had stored a wallet or an event at any point
  // would show.
  EXPECT_EQ(count("SELECT COUNT(1) FROM wallets"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM events WHERE type = 'wallet.created'"), 0);
}

// A session user restoring a wallet gets its keys and mnemonic once, in the answer; the audit row
// keeps the request's other fields and nothing of the secret.
TEST_F(MerchantEndpoints, RestoreKeepsTheMnemonicOutOfTheAudit) {
  const Registered shop = register_shop();
  // Signs in instead of using the key, because creations are audited for session callers only.
  const std::string token = sign_in(add_user(shop.merchant, "owner"));
  const wallet::RingWalletConfig restored = fixed_wallet(2);
  const std::string mnemonic(common::secret_text(restored.mnemonic));
  // The mode is padded and capitalized on purpose: the service must still read it as
  // restore_mnemonic, while the audit keeps it as typed.
  const Answer made = call("POST", "/api/v1/wallets", {session_cookie(token)},
                           fmt::format(R"({{"label":"vault","mode":" Restore ","mnemonic":"{}","pqc_priv_hex":"ab"}})",
                                       mnemonic));
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto result = object_of(made);
  EXPECT_EQ(result.at("mode").as_string(), "restore_mnemonic");
  const auto& exported = result.at("wallet_export").as_object();
  EXPECT_EQ(exported.at("mnemonic").as_string(), mnemonic);
  EXPECT_EQ(exported.at("address").as_string(), restored.address);
  // The key must be the one derived from the mnemonic, not the "ab" sent along, which is read and
  // dropped.
  EXPECT_EQ(exported.at("pqc_priv_hex").as_string(), common::secret_text(restored.pqc_priv_hex));
  EXPECT_EQ(exported.at("db_path").as_string(), "");
  EXPECT_EQ(result.at("wallet").at("address").as_string(), restored.address);

  ASSERT_EQ(count("SELECT COUNT(1) FROM audit_logs WHERE action = 'create'"), 1);
  const std::string details = raw().execAndGet("SELECT details_json FROM audit_logs WHERE action = 'create'").getString();
  // Compared as exact text: kind stays although empty, while address and unlock_for_balance are
  // left out when unset. A new audited field changes this string.
  EXPECT_EQ(details, R"({"label":"vault","kind":"","mode":" Restore "})");
  // Searches every column of every row, not just the details, so the secret cannot slip into
  // another field unnoticed.
  SQLite::Statement rows(raw(), "SELECT * FROM audit_logs");
  while (rows.executeStep()) {
    for (int column = 0; column < rows.getColumnCount(); ++column) {
      const std::string value = rows.getColumn(column).getString();
      // The first 20 characters are enough to catch a shortened copy as well as a whole one.
      EXPECT_EQ(value.find(mnemonic.substr(0, 20)), std::string::npos);
      // Holds only because the request says " Restore "; with the mode spelled "restore_mnemonic"
      // the audited mode itself would contain the word.
      EXPECT_EQ(value.find("mnemonic"), std::string::npos);
    }
  }
}

TEST_F(MerchantEndpoints, WalletDetailShapesAndDelete) {
  const Registered shop = register_shop();
  // No wallets must read as an empty array, not null; the newline is part of the answer.
  EXPECT_EQ(call("GET", "/api/v1/wallets", {shop.auth()}).body, "[]\n");
  const Answer made = create(shop, fmt::format(R"({{"mode":"client_address","address":"{}"}})", fixed_wallet(3).address));
  const std::string id(object_of(made).at("wallet").at("id").as_string());
  struct Case {
    std::string method;
    std::string path;
    unsigned status;
  };
  // PUT gives 405 on the collection but 404 on a single wallet, since the detail handler treats an
  // unknown method like an unknown path. The unknown id has a valid shape, so it reaches the
  // operation and comes back as its 400.
  const Case cases[] = {
      {"PUT", "/api/v1/wallets", 405},           {"PUT", "/api/v1/wallets/" + id, 404},
      {"GET", "/api/v1/wallets/", 404},          {"POST", "/api/v1/wallets/" + id + "/sync/extra", 404},
      {"GET", "/api/v1/wallets/" + id + "/x", 404}, {"POST", "/api/v1/wallets/" + id + "/sync", 200},
      {"GET", "/api/v1/wallets/wal_unknown", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.path, {shop.auth()}).status, c.status) << c.method << c.path;

  // The first delete returns the record in its new state. After that the wallet counts as absent:
  // a second delete finds no row, and the list is empty again.
  const Answer deleted = call("DELETE", "/api/v1/wallets/" + id, {shop.auth()});
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(object_of(deleted).at("state").as_string(), "deleted");
  EXPECT_EQ(error_of(call("DELETE", "/api/v1/wallets/" + id, {shop.auth()})), "sql: no rows in result set");
  EXPECT_EQ(call("GET", "/api/v1/wallets", {shop.auth()}).body, "[]\n");
  // The wallet is already gone, so a 403 here also shows that the permission is tested before the
  // wallet is looked up; the other order would give the 400 of the repeated delete.
  const Answer viewer = call("DELETE", "/api/v1/wallets/" + id,
                             {session_cookie(sign_in(add_user(shop.merchant, "viewer")))});
  EXPECT_EQ(viewer.status, 403u);
}

}  // namespace
}  // namespace tarvel::merchant
