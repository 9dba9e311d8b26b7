/*
 * Builds records by hand, turns them into JSON with common::to_json and compares the text, so a
 * renamed, moved, added or dropped key fails here before a client meets it. No store or service is
 * involved: a record goes straight to the write_json overload for its type. Many fields stay at
 * their defaults on purpose, because the expected text then shows which empty values are still
 * written. The last test differs in that it serialises the same record twice, before and after it
 * is given its secret text.
 */
#include "tarvel/merchant/records_json.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::merchant {
namespace {

// The keys, their order and what is left out when empty: the dashboard and scripts read these.
TEST(AccountJson, KeysAndTheZeroTime) {
  // 1'800'000'000 seconds after the Unix epoch is 20833 days and 8 hours, which is the
  // 2027-01-15T08:00:00Z in the expected texts below.
  const common::Time t = common::Time::from_unix(1'800'000'000);
  // Three times are left unset and must still appear. No permissions are set either, and the
  // permissions_json key is missing from the expected text, while the bootstrap answer, whose
  // owner has them, carries it.
  const User user{.id = "usr_1", .merchant_id = "mrc_1", .email = "ann@shop.example", .display_name = "Ann",
                  .role = "owner", .state = "active", .created_at = t, .updated_at = t};
  // A failed serialisation becomes the text "error", so it shows up as a plain mismatch and not as
  // an exception. The adjacent raw strings join with nothing between them, so a piece that ends
  // inside the object must bring its own comma.
  EXPECT_EQ(common::to_json(user).value_or("error"),
            R"({"id":"usr_1","merchant_id":"mrc_1","email":"ann@shop.example","display_name":"Ann","role":"owner",)"
            R"("state":"active","email_verified_at":"0001-01-01T00:00:00Z","last_login_at":"0001-01-01T00:00:00Z",)"
            R"("password_changed_at":"0001-01-01T00:00:00Z","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z","twofa_enabled":false})");
  const Beneficiary beneficiary{.id = "ben_1", .merchant_id = "mrc_1", .address = "tvlr1x", .label = "L",
                                .state = "active", .created_at = t, .updated_at = t};
  // The braces deduce a vector of one Beneficiary. This covers the list form as well: the writer
  // has to find the element's overload through its namespace and put the brackets around it.
  EXPECT_EQ(common::to_json(std::vector{beneficiary}).value_or("error"),
            R"([{"id":"ben_1","merchant_id":"mrc_1","address":"tvlr1x","label":"L","state":"active",)"
            R"("activation_at":"0001-01-01T00:00:00Z","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z"}])");
  // An unset step_up_at is written like the other times, so a session that has not re-verified
  // shows year 1 there and not a missing key.
  const UserSession session{.id = "sess_1", .user_id = "usr_1", .merchant_id = "mrc_1", .state = "active",
                            .device_label = "Android", .created_at = t};
  EXPECT_EQ(common::to_json(session).value_or("error"),
            R"({"id":"sess_1","user_id":"usr_1","merchant_id":"mrc_1","state":"active","device_label":"Android",)"
            R"("created_at":"2027-01-15T08:00:00Z","last_seen_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","step_up_at":"0001-01-01T00:00:00Z"})");
  // Just two fields are set, so the numbers in the expected text are the record's own defaults:
  // 86400 seconds is one day and 900 seconds is 15 minutes. Changing a default in the record
  // breaks this comparison.
  const MerchantPolicy policy{.merchant_id = "mrc_1", .brand_name = "Shop"};
  EXPECT_EQ(common::to_json(policy).value_or("error"),
            R"({"merchant_id":"mrc_1","require_beneficiary_allowlist":false,"beneficiary_activation_delay_sec":86400,)"
            R"("high_risk_reauth_sec":900,"brand_name":"Shop","settings_locked_until":"0001-01-01T00:00:00Z",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  // details_json is a text that happens to hold JSON. It is written as a quoted string, so {"a":1}
  // goes out as "{\"a\":1}" and a reader has to parse it a second time.
  const AuditLog entry{.id = "audit_1", .merchant_id = "mrc_1", .category = "auth", .action = "login",
                       .status = "ok", .details_json = R"({"a":1})", .created_at = t};
  EXPECT_EQ(common::to_json(entry).value_or("error"),
            R"({"id":"audit_1","merchant_id":"mrc_1","category":"auth","action":"login","status":"ok",)"
            R"("details_json":"{\"a\":1}","created_at":"2027-01-15T08:00:00Z"})");
}

// The payment records' keys and their order: merchants' scripts read them. Times marked to be
// left out when empty are written all the same.
TEST(PaymentJson, KeysInFieldOrder) {
  const common::Time t = common::Time::from_unix(1'800'000'000);
  // order_ref is not set and comes out as "", and credited_amount as 0: an empty text or a zero
  // count does not by itself remove a key. metadata_json stays a quoted "{}", not a nested object.
  const PaymentIntent intent{.id = "pi_1", .merchant_id = "mrc_1", .wallet_id = "wal_1", .address = "tvlr1a",
                             .amount = 5, .currency = "TARVEL", .metadata_json = "{}", .state = "awaiting_payment",
                             .created_at = t, .updated_at = t};
  EXPECT_EQ(common::to_json(intent).value_or("error"),
            R"({"id":"pi_1","merchant_id":"mrc_1","wallet_id":"wal_1","address":"tvlr1a","amount":5,)"
            R"("currency":"TARVEL","order_ref":"","metadata_json":"{}","state":"awaiting_payment","credited_amount":0,)"
            R"("expires_at":"0001-01-01T00:00:00Z","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z","confirmed_at":"0001-01-01T00:00:00Z"})");
  // The numbers differ from one another (1, 2, 1.5, 3, 4, 6), so two swapped amounts cannot cancel
  // out in the comparison. workflow_json is filled in to show that a held workflow still adds no
  // key, while the empty merchant_id, wallet_id and to_address are written as "".
  const Transfer transfer{.id = "tr_1", .amount = 1, .fee = 2, .fee_mode = "auto", .fee_safety = 1.5,
                          .max_auto_fee = 3, .idempotency_key = "k", .txid = "ab", .memo = "m", .vweight = 4,
                          .state = "pending", .last_status = "s", .last_error = "e",
                          .client_asserted_to_address = "tvlr1c", .client_asserted_amount = 6,
                          .transfer_intent_id = "txint_1", .transfer_intent_hash = "h",
                          .privacy_tx_intent_binding = "server_preapproved_intent_only", .workflow_json = "{}"};
  EXPECT_EQ(common::to_json(transfer).value_or("error"),
            R"({"id":"tr_1","merchant_id":"","wallet_id":"","to_address":"","amount":1,"fee":2,"fee_mode":"auto",)"
            R"("fee_safety":1.5,"max_auto_fee":3,"idempotency_key":"k","txid":"ab","memo":"m","vweight":4,)"
            R"("state":"pending","last_status":"s","last_error":"e","client_asserted_to_address":"tvlr1c",)"
            R"("client_asserted_amount":6,"chain_verified_recipient_amount":false,"transfer_intent_id":"txint_1",)"
            R"("transfer_intent_hash":"h","privacy_tx_intent_binding":"server_preapproved_intent_only",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("confirmed_at":"0001-01-01T00:00:00Z"})");
  // An approved intent that has not been used: expires_at carries the real time and used_at the
  // zero time, both always present.
  const TransferIntent approval{.id = "txint_1", .amount = 9, .fee_cap = 8, .nonce = "n", .intent_hash = "h",
                                .state = "approved", .expires_at = t};
  EXPECT_EQ(common::to_json(approval).value_or("error"),
            R"({"id":"txint_1","merchant_id":"","wallet_id":"","to_address":"","amount":9,"fee_cap":8,"nonce":"n",)"
            R"("intent_hash":"h","state":"approved","expires_at":"2027-01-15T08:00:00Z",)"
            R"("used_at":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // payload_json follows the same rule as details_json above: the payload is escaped into a string
  // and not embedded as an object.
  const Event event{.id = "evt_1", .merchant_id = "mrc_1", .type = "transfer.created", .object_type = "transfer",
                    .object_id = "tr_1", .payload_json = R"({"a":1})", .state = "pending", .created_at = t,
                    .updated_at = t};
  EXPECT_EQ(common::to_json(event).value_or("error"),
            R"({"id":"evt_1","merchant_id":"mrc_1","type":"transfer.created","object_type":"transfer",)"
            R"("object_id":"tr_1","payload_json":"{\"a\":1}","state":"pending","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z"})");
  // The slashes in the address are written as they are. JSON would also allow them escaped, but a
  // text comparison such as this one would then fail.
  const WebhookEndpoint listed{.id = "wh_1", .merchant_id = "mrc_1", .url = "https://shop.example/hook",
                               .event_filter = "*", .state = "active"};
  EXPECT_EQ(common::to_json(listed).value_or("error"),
            R"({"id":"wh_1","merchant_id":"mrc_1","url":"https://shop.example/hook","event_filter":"*",)"
            R"("state":"active","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  // wallet_dir belongs to this form, so the path held in the record is written unchanged between
  // label and address.
  const WalletRecord wallet{.id = "wal_1", .merchant_id = "mrc_1", .label = "wallet", .wallet_dir = "/w/mrc_1/wal_1",
                            .address = "tvlr1a", .kind = "non_custodial", .state = "waiting_for_unlock"};
  EXPECT_EQ(common::to_json(wallet).value_or("error"),
            R"({"id":"wal_1","merchant_id":"mrc_1","label":"wallet","wallet_dir":"/w/mrc_1/wal_1","address":"tvlr1a",)"
            R"("kind":"non_custodial","state":"waiting_for_unlock","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // The member intents_refreshed is written under the key payment_intents_refreshed, so the C++
  // name is no guide to the key. The two counters left at zero are written too.
  const RuntimeState runtime{.wallets_synced = 1, .intents_refreshed = 2};
  EXPECT_EQ(common::to_json(runtime).value_or("error"),
            R"({"last_pass_at":"0001-01-01T00:00:00Z","wallets_synced":1,"payment_intents_refreshed":2,)"
            R"("transfers_refreshed":0,"events_emitted":0})");
}

// Key and token texts appear only in the records that hand them out; times are always written, with
// the sub-second digits of a record that was not read back from the store.
TEST(AccountJson, KeysAndTokensShowTheirTextOnlyWhenHeld) {
  // The second argument is nanoseconds: 250'000'000 is a quarter of a second and prints as .25,
  // without trailing zeros. The whole-second times in the tests above print no fraction at all.
  const common::Time t = common::Time::from_unix(1'800'000'000, 250'000'000);
  // Not const, because the same record is given its plaintext further down. The full comparison
  // made first proves that an empty plaintext leaves no key behind, not even an empty one.
  APIKey key{.id = "key_1", .merchant_id = "mrc_1", .label = "default", .prefix = "tvl_key_0123", .created_at = t,
             .updated_at = t};
  EXPECT_EQ(common::to_json(key).value_or("error"),
            R"({"id":"key_1","merchant_id":"mrc_1","label":"default","prefix":"tvl_key_0123",)"
            R"("created_at":"2027-01-15T08:00:00.25Z","updated_at":"2027-01-15T08:00:00.25Z",)"
            R"("last_used_at":"0001-01-01T00:00:00Z","revoked_at":"0001-01-01T00:00:00Z"})");
  key.plaintext = common::SecretString("tvl_key_0123abcd");
  // The searched text starts with a comma and ends with the closing brace, so it also pins
  // plaintext as the last key of the object. The fallback "error" does not contain it, so a failed
  // serialisation fails here too.
  EXPECT_NE(common::to_json(key).value_or("error").find(R"(,"plaintext":"tvl_key_0123abcd"})"), std::string::npos);
  const APIKeyPolicy policy{.api_key_id = "key_1", .scopes_csv = "wallet.read"};
  EXPECT_EQ(common::to_json(policy).value_or("error"),
            R"({"api_key_id":"key_1","scopes_csv":"wallet.read","last_rotated_at":"0001-01-01T00:00:00Z"})");
  // Designated initialisers must follow the order of declaration, so email comes before kind in
  // the record, yet the JSON has kind before email. The order of the keys is set by write_json and
  // not by the struct.
  EmailToken token{.id = "tok_1", .user_id = "usr_1", .merchant_id = "mrc_1", .email = "u@x", .kind = "verify_email",
                   .state = "active", .expires_at = t, .created_at = t};
  EXPECT_EQ(common::to_json(token).value_or("error"),
            R"({"id":"tok_1","user_id":"usr_1","merchant_id":"mrc_1","kind":"verify_email","email":"u@x",)"
            R"("state":"active","expires_at":"2027-01-15T08:00:00.25Z","used_at":"0001-01-01T00:00:00Z",)"
            R"("created_at":"2027-01-15T08:00:00.25Z"})");
  // Forty-eight letters stand in for a token. The search below looks for the key and those letters
  // but, unlike the one for the API key, does not pin where in the object they appear.
  token.plaintext = common::SecretString(std::string(48, 'a'));
  EXPECT_NE(common::to_json(token).value_or("error").find(R"("plaintext":")" + std::string(48, 'a')),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel::merchant
