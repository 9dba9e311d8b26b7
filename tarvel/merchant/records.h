#pragma once
// The records the merchant payment service passes between its operations and keeps in the merchant
// store. Plain values: an operation that returns one hands the caller its own copy.
//
// Amounts and fees are unsigned base units (1 TVL = 100,000,000). Times are points in time whose
// unset value is the zero time; the store keeps whole Unix seconds, so a record read back has no
// sub-second part.

#include <cstdint>
#include <string>

#include "common/timestamp.h"
#include "tarvel/merchant/sealing.h"

namespace tarvel::merchant {

struct Merchant {
  std::string id{};
  std::string name{};
  std::string state{};
  common::Time created_at{};
  common::Time updated_at{};
};

struct WalletRecord {
  std::string id{};
  std::string merchant_id{};
  std::string label{};
  std::string wallet_dir{};
  std::string address{};
  std::string kind{};
  std::string state{};  // "deleted" after a soft delete
  common::Time created_at{};
  common::Time updated_at{};
};

struct PaymentIntent {
  std::string id{};
  std::string merchant_id{};
  std::string wallet_id{};
  std::string address{};
  std::uint64_t amount = 0;
  std::string currency{};
  std::string order_ref{};
  std::string metadata_json{};
  std::string state{};
  std::uint64_t credited_amount = 0;
  common::Time expires_at{};
  common::Time created_at{};
  common::Time updated_at{};
  common::Time confirmed_at{};
};

struct WebhookEndpoint {
  std::string id{};
  std::string merchant_id{};
  std::string url{};
  std::string secret{};
  std::string event_filter{};
  std::string state{};  // only "active" endpoints receive events
  common::Time created_at{};
  common::Time updated_at{};
};

struct Event {
  std::string id{};
  std::string merchant_id{};
  std::string type{};
  std::string object_type{};
  std::string object_id{};
  std::string payload_json{};
  std::string state{};
  common::Time created_at{};
  common::Time updated_at{};
};

// An outgoing payment; its states and their moves are those of store/transfer_state.h.
struct Transfer {
  std::string id{};
  std::string merchant_id{};
  std::string wallet_id{};
  std::string to_address{};
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string fee_mode{};
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::string idempotency_key{};  // empty: none; otherwise unique per merchant
  std::string txid{};
  std::string raw_tx_hex{};
  std::string memo{};
  std::uint64_t vweight = 0;
  std::string state{};
  std::string last_status{};
  std::string last_error{};
  std::string client_asserted_to_address{};
  std::uint64_t client_asserted_amount = 0;
  bool chain_verified_recipient_amount = false;
  std::string transfer_intent_id{};
  std::string transfer_intent_hash{};
  std::string privacy_tx_intent_binding{};
  std::string workflow_json{};  // not kept with the transfer: reads back empty
  common::Time created_at{};
  common::Time updated_at{};
  common::Time confirmed_at{};
};

// The server's approval of one transfer that a client builds and signs itself.
struct TransferIntent {
  std::string id{};
  std::string merchant_id{};
  std::string wallet_id{};
  std::string to_address{};
  std::uint64_t amount = 0;
  std::string memo{};
  std::uint64_t fee_cap = 0;
  std::string nonce{};
  std::string intent_hash{};
  std::string state{};  // "approved", then "used"
  common::Time expires_at{};
  common::Time used_at{};
  common::Time created_at{};
  common::Time updated_at{};
};

struct SplitPaymentChild {
  std::string id{};
  std::string transfer_group_id{};
  std::string parent_transfer_id{};
  std::string child_transfer_id{};
  std::string child_txid{};
  std::int64_t sequence_no = 0;
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string state{};
  std::string last_error{};
  common::Time created_at{};
  common::Time updated_at{};
};

struct WebhookOutboxItem {
  std::string id{};
  std::string event_id{};
  std::string endpoint_id{};
  std::int64_t sequence_no = 0;
  std::string delivery_id{};
  std::string state{};
  std::string payload_json{};
  common::Time created_at{};
  common::Time updated_at{};
};

// A merchant's key for the REST API. The key text is handed out once, at creation or rotation, and
// never kept: the store holds only its hash (credentials.h hash_secret of the trimmed text).
// Whether a key is active or revoked is a state of the store's row, not of the record.
struct APIKey {
  std::string id{};
  std::string merchant_id{};
  std::string label{};   // "default" for a merchant's first key, "rotated" for one made by rotation
  std::string prefix{};  // the first kAPIKeyPrefixLength characters of the key text, for display
  common::Time created_at{};
  common::Time updated_at{};
  common::Time last_used_at{};  // the zero time until the key is first presented
  common::Time revoked_at{};    // never filled: revoked keys are not read back
  common::SecretString plaintext{};  // the key text, only in the record its creation returns
};

// What a key may do: the scopes it grants and the client addresses it may come from.
struct APIKeyPolicy {
  std::string api_key_id{};
  std::string scopes_csv{};       // comma-separated scope entries (api_key_policy.h)
  std::string allowed_ips_csv{};  // comma-separated client addresses; blank: any
  common::Time last_rotated_at{};
};

// A single-use token mailed to a user: e-mail verification or password reset. The store keeps its
// hash only.
struct EmailToken {
  std::string id{};
  std::string user_id{};
  std::string merchant_id{};
  std::string email{};
  std::string kind{};   // "verify_email" or "password_reset"
  std::string state{};  // "active", then "used" or "expired"
  common::Time expires_at{};
  common::Time used_at{};
  common::Time created_at{};
  common::SecretString plaintext{};  // the token, only in the record its issue returns
};

// A dashboard user of one merchant. Its password hash, salt and TOTP secret are not part of the
// record: the store hands them out beside it (store/users.h), so they never reach a JSON answer.
struct User {
  std::string id{};
  std::string merchant_id{};
  std::string email{};  // canonical (credentials.h normalize_email); unique within the merchant
  std::string display_name{};
  std::string role{};              // a role of accounts/permissions.h; another text grants nothing
  std::string permissions_json{};  // a JSON array of extra permissions; unreadable text grants none
  std::string state{};             // "active" or "locked"
  common::Time email_verified_at{};
  common::Time last_login_at{};
  common::Time password_changed_at{};
  common::Time created_at{};
  common::Time updated_at{};
  bool twofa_enabled = false;
};

// A dashboard sign-in. The token is never kept: the store holds its hash only.
struct UserSession {
  std::string id{};
  std::string user_id{};
  std::string merchant_id{};
  std::string state{};  // "active" or "revoked" (final)
  std::string ip_address{};
  std::string user_agent{};
  std::string device_label{};
  common::Time created_at{};
  common::Time last_seen_at{};
  common::Time expires_at{};
  common::Time step_up_at{};  // the last re-verification; the creation at first
};

// A merchant's security and branding settings.
struct MerchantPolicy {
  std::string merchant_id{};
  bool require_beneficiary_allowlist = false;
  std::int64_t beneficiary_activation_delay_sec = 86'400;
  std::int64_t high_risk_reauth_sec = 900;
  std::string allowed_origins{};  // comma-separated; blank: the service's list
  std::string allowed_hosts{};    // comma-separated; blank: the service's list
  std::string brand_name{};
  std::string brand_tagline{};
  std::string support_email{};
  std::string logo_url{};
  common::Time settings_locked_until{};
  common::Time created_at{};
  common::Time updated_at{};
};

// An address on a merchant's allow-list of recipients.
struct Beneficiary {
  std::string id{};
  std::string merchant_id{};
  std::string address{};  // trimmed; unique within the merchant
  std::string label{};
  std::string note{};
  std::string state{};          // "pending", "active" or "revoked"
  common::Time activation_at{};  // when a pending one may become active; zero: unset
  std::string created_by{};      // the user who added it
  common::Time created_at{};
  common::Time updated_at{};
};

// One entry of the append-only audit log.
struct AuditLog {
  std::string id{};
  std::string merchant_id{};
  std::string user_id{};
  std::string session_id{};
  std::string category{};
  std::string action{};
  std::string target_type{};
  std::string target_id{};
  std::string status{};  // "ok" or "error"
  std::string ip_address{};
  std::string user_agent{};
  std::string details_json{};  // a JSON object as text, or empty
  common::Time created_at{};
};

// A security notice the dashboard lists; the service writes none itself.
struct SecurityEvent {
  std::string id{};
  std::string merchant_id{};
  std::string user_id{};
  std::string severity{};
  std::string type{};
  std::string message{};
  std::string details_json{};
  std::string state{};
  common::Time created_at{};
  common::Time updated_at{};
};

// The result of the last background pass, kept in memory by the service.
struct RuntimeState {
  common::Time last_pass_at{};  // the zero time until the first pass has finished
  std::string last_error{};     // the pass's first error, empty when it had none
  std::int64_t wallets_synced = 0;
  std::int64_t intents_refreshed = 0;
  std::int64_t transfers_refreshed = 0;
  std::int64_t events_emitted = 0;
};

}  // namespace tarvel::merchant
