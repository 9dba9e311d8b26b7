/*
 * Turns merchant records into JSON, with one write_json overload per record type, chosen by the
 * argument's type. Each overload writes exactly one complete object to the caller's writer, so the
 * caller can place it inside a larger document. Keys come out in the order of the calls, which is
 * not everywhere the order of the struct's members. A plain field call writes its key whatever the
 * value; field_omitempty leaves the key out when the value is empty, so readers must take a
 * missing key as the empty value. No overload filters or checks the record: what it holds is what
 * goes out.
 */
#include "tarvel/merchant/records_json.h"

#include "common/timestamp.h"

namespace tarvel::merchant {

// Every key is written even when its value is empty, so a reader can rely on all five.
void write_json(common::JsonWriter& w, const Merchant& m) {
  w.begin_object()
      .field("id", m.id)
      .field("name", m.name)
      .field("state", m.state)
      .field("created_at", m.created_at)
      .field("updated_at", m.updated_at)
      .end_object();
}

// The key text appears only if this record still carries it, as the one returned by creation does;
// a record read back has it empty and the key "plaintext" is absent. Times are written even when
// unset, so a reader must take the zero time in last_used_at as "not used yet".
void write_json(common::JsonWriter& w, const APIKey& k) {
  w.begin_object()
      .field("id", k.id)
      .field("merchant_id", k.merchant_id)
      .field("label", k.label)
      .field("prefix", k.prefix)
      .field("created_at", k.created_at)
      .field("updated_at", k.updated_at)
      .field("last_used_at", k.last_used_at)
      .field("revoked_at", k.revoked_at)
      .field_omitempty("plaintext", k.plaintext.view())
      .end_object();
}

// A missing allowed_ips_csv means that any client address may use the key, not that the
// restriction is unknown.
void write_json(common::JsonWriter& w, const APIKeyPolicy& p) {
  w.begin_object()
      .field("api_key_id", p.api_key_id)
      .field_omitempty("scopes_csv", p.scopes_csv)
      .field_omitempty("allowed_ips_csv", p.allowed_ips_csv)
      .field("last_rotated_at", p.last_rotated_at)
      .end_object();
}

// As with API keys, the token text goes out only with the record that its issue returns. A zero
// used_at is still written and stands for a token not yet used.
void write_json(common::JsonWriter& w, const EmailToken& t) {
  w.begin_object()
      .field("id", t.id)
      .field("user_id", t.user_id)
      .field("merchant_id", t.merchant_id)
      .field("kind", t.kind)
      .field("email", t.email)
      .field("state", t.state)
      .field("expires_at", t.expires_at)
      .field("used_at", t.used_at)
      .field("created_at", t.created_at)
      .field_omitempty("plaintext", t.plaintext.view())
      .end_object();
}

// permissions_json is a std::string like the other text fields, so it goes out as a JSON string
// and not as a nested array: the text ["x"] becomes "[\"x\"]", which the reader has to parse a
// second time. Zero times are kept, so an unverified address shows as a zero email_verified_at and
// not as a missing key.
void write_json(common::JsonWriter& w, const User& u) {
  w.begin_object()
      .field("id", u.id)
      .field("merchant_id", u.merchant_id)
      .field("email", u.email)
      .field("display_name", u.display_name)
      .field("role", u.role)
      .field_omitempty("permissions_json", u.permissions_json)
      .field("state", u.state)
      .field("email_verified_at", u.email_verified_at)
      .field("last_login_at", u.last_login_at)
      .field("password_changed_at", u.password_changed_at)
      .field("created_at", u.created_at)
      .field("updated_at", u.updated_at)
      .field("twofa_enabled", u.twofa_enabled)
      .end_object();
}

// The client details are left out when unknown, while the four times are written in every case.
// The id here names the session; the sign-in token is not part of the record and so cannot appear.
void write_json(common::JsonWriter& w, const UserSession& s) {
  w.begin_object()
      .field("id", s.id)
      .field("user_id", s.user_id)
      .field("merchant_id", s.merchant_id)
      .field("state", s.state)
      .field_omitempty("ip_address", s.ip_address)
      .field_omitempty("user_agent", s.user_agent)
      .field_omitempty("device_label", s.device_label)
      .field("created_at", s.created_at)
      .field("last_seen_at", s.last_seen_at)
      .field("expires_at", s.expires_at)
      .field("step_up_at", s.step_up_at)
      .end_object();
}

// Both durations are in seconds and are written even when zero, so 0 stays distinct from the
// defaults of 86400 (one day) and 900 (15 minutes). Blank allowed_origins or allowed_hosts drop
// out, and a reader must then assume the service's own list applies, not that nothing is allowed.
void write_json(common::JsonWriter& w, const MerchantPolicy& p) {
  w.begin_object()
      .field("merchant_id", p.merchant_id)
      .field("require_beneficiary_allowlist", p.require_beneficiary_allowlist)
      .field("beneficiary_activation_delay_sec", p.beneficiary_activation_delay_sec)
      .field("high_risk_reauth_sec", p.high_risk_reauth_sec)
      .field_omitempty("allowed_origins", p.allowed_origins)
      .field_omitempty("allowed_hosts", p.allowed_hosts)
      .field_omitempty("brand_name", p.brand_name)
      .field_omitempty("brand_tagline", p.brand_tagline)
      .field_omitempty("support_email", p.support_email)
      .field_omitempty("logo_url", p.logo_url)
      .field("settings_locked_until", p.settings_locked_until)
      .field("created_at", p.created_at)
      .field("updated_at", p.updated_at)
      .end_object();
}

// An empty label still yields its key, but an empty note or created_by does not. activation_at is
// written even when it is zero, meaning unset, so it has to be read together with state.
void write_json(common::JsonWriter& w, const Beneficiary& b) {
  w.begin_object()
      .field("id", b.id)
      .field("merchant_id", b.merchant_id)
      .field("address", b.address)
      .field("label", b.label)
      .field_omitempty("note", b.note)
      .field("state", b.state)
      .field("activation_at", b.activation_at)
      .field_omitempty("created_by", b.created_by)
      .field("created_at", b.created_at)
      .field("updated_at", b.updated_at)
      .end_object();
}

// An entry with no user, session or target lacks those keys instead of carrying empty ones.
// details_json holds an object as text and is written as a string, so its quotes are escaped.
void write_json(common::JsonWriter& w, const AuditLog& a) {
  w.begin_object()
      .field("id", a.id)
      .field("merchant_id", a.merchant_id)
      .field_omitempty("user_id", a.user_id)
      .field_omitempty("session_id", a.session_id)
      .field("category", a.category)
      .field("action", a.action)
      .field_omitempty("target_type", a.target_type)
      .field_omitempty("target_id", a.target_id)
      .field("status", a.status)
      .field_omitempty("ip_address", a.ip_address)
      .field_omitempty("user_agent", a.user_agent)
      .field_omitempty("details_json", a.details_json)
      .field("created_at", a.created_at)
      .end_object();
}

// Only user_id and details_json are optional here; the latter is again text within a string.
void write_json(common::JsonWriter& w, const SecurityEvent& e) {
  w.begin_object()
      .field("id", e.id)
      .field("merchant_id", e.merchant_id)
      .field_omitempty("user_id", e.user_id)
      .field("severity", e.severity)
      .field("type", e.type)
      .field("message", e.message)
      .field_omitempty("details_json", e.details_json)
      .field("state", e.state)
      .field("created_at", e.created_at)
      .field("updated_at", e.updated_at)
      .end_object();
}

// A soft-deleted wallet is written like any other, with state "deleted"; a caller that wants to
// hide it has to leave it out before calling.
void write_json(common::JsonWriter& w, const WalletRecord& r) {
  w.begin_object()
      .field("id", r.id)
      .field("merchant_id", r.merchant_id)
      .field("label", r.label)
      .field("wallet_dir", r.wallet_dir)
      .field("address", r.address)
      .field("kind", r.kind)
      .field("state", r.state)
      .field("created_at", r.created_at)
      .field("updated_at", r.updated_at)
      .end_object();
}

// Amounts go out as whole base units, so 1.5 TVL is 150000000. credited_amount is written even at
// zero, which lets a reader compare it with amount without handling a missing key.
void write_json(common::JsonWriter& w, const PaymentIntent& p) {
  w.begin_object()
      .field("id", p.id)
      .field("merchant_id", p.merchant_id)
      .field("wallet_id", p.wallet_id)
      .field("address", p.address)
      .field("amount", p.amount)
      .field("currency", p.currency)
      .field("order_ref", p.order_ref)
      .field_omitempty("metadata_json", p.metadata_json)
      .field("state", p.state)
      .field("credited_amount", p.credited_amount)
      .field("expires_at", p.expires_at)
      .field("created_at", p.created_at)
      .field("updated_at", p.updated_at)
      .field("confirmed_at", p.confirmed_at)
      .end_object();
}

// workflow_json is the one member with no key here. Numbers are treated in two ways: amount, fee
// and max_auto_fee are written even at zero, whereas vweight and client_asserted_amount disappear
// at zero. chain_verified_recipient_amount is written when false too, so a missing key cannot be
// mistaken for an unverified transfer.
void write_json(common::JsonWriter& w, const Transfer& t) {
  w.begin_object()
      .field("id", t.id)
      .field("merchant_id", t.merchant_id)
      .field("wallet_id", t.wallet_id)
      .field("to_address", t.to_address)
      .field("amount", t.amount)
      .field("fee", t.fee)
      .field("fee_mode", t.fee_mode)
      .field("fee_safety", t.fee_safety)
      .field("max_auto_fee", t.max_auto_fee)
      .field_omitempty("idempotency_key", t.idempotency_key)
      .field_omitempty("txid", t.txid)
      .field_omitempty("raw_tx_hex", t.raw_tx_hex)
      .field_omitempty("memo", t.memo)
      .field_omitempty("vweight", t.vweight)
      .field("state", t.state)
      .field_omitempty("last_status", t.last_status)
      .field_omitempty("last_error", t.last_error)
      .field_omitempty("client_asserted_to_address", t.client_asserted_to_address)
      .field_omitempty("client_asserted_amount", t.client_asserted_amount)
      .field("chain_verified_recipient_amount", t.chain_verified_recipient_amount)
      .field_omitempty("transfer_intent_id", t.transfer_intent_id)
      .field_omitempty("transfer_intent_hash", t.transfer_intent_hash)
      .field_omitempty("privacy_tx_intent_binding", t.privacy_tx_intent_binding)
      .field("created_at", t.created_at)
      .field("updated_at", t.updated_at)
      .field("confirmed_at", t.confirmed_at)
      .end_object();
}

// The child's transfer id and txid are left out while empty, but the parent and group ids are
// written regardless. last_error comes before sequence_no, unlike in the struct, so output
// compared as text depends on this order.
void write_json(common::JsonWriter& w, const SplitPaymentChild& c) {
  w.begin_object()
      .field("id", c.id)
      .field("transfer_group_id", c.transfer_group_id)
      .field("parent_transfer_id", c.parent_transfer_id)
      .field_omitempty("child_transfer_id", c.child_transfer_id)
      .field_omitempty("child_txid", c.child_txid)
      .field_omitempty("last_error", c.last_error)
      .field("sequence_no", c.sequence_no)
      .field("amount", c.amount)
      .field("fee", c.fee)
      .field("state", c.state)
      .field("created_at", c.created_at)
      .field("updated_at", c.updated_at)
      .end_object();
}

// fee_cap is written even at zero, and only an empty memo is dropped. used_at is the zero time
// while the state is still "approved".
void write_json(common::JsonWriter& w, const TransferIntent& t) {
  w.begin_object()
      .field("id", t.id)
      .field("merchant_id", t.merchant_id)
      .field("wallet_id", t.wallet_id)
      .field("to_address", t.to_address)
      .field("amount", t.amount)
      .field_omitempty("memo", t.memo)
      .field("fee_cap", t.fee_cap)
      .field("nonce", t.nonce)
      .field("intent_hash", t.intent_hash)
      .field("state", t.state)
      .field("expires_at", t.expires_at)
      .field("used_at", t.used_at)
      .field("created_at", t.created_at)
      .field("updated_at", t.updated_at)
      .end_object();
}

// payload_json is written as a string and, unlike metadata_json or details_json, keeps its key
// when empty. The payload {"a":1} therefore appears as "{\"a\":1}".
void write_json(common::JsonWriter& w, const Event& e) {
  w.begin_object()
      .field("id", e.id)
      .field("merchant_id", e.merchant_id)
      .field("type", e.type)
      .field("object_type", e.object_type)
      .field("object_id", e.object_id)
      .field("payload_json", e.payload_json)
      .field("state", e.state)
      .field("created_at", e.created_at)
      .field("updated_at", e.updated_at)
      .end_object();
}

// The secret goes out whenever the record holds one. A caller whose answer must not show it has to
// clear it in its own copy first; the key then drops out.
void write_json(common::JsonWriter& w, const WebhookEndpoint& e) {
  w.begin_object()
      .field("id", e.id)
      .field("merchant_id", e.merchant_id)
      .field("url", e.url)
      .field_omitempty("secret", e.secret)
      .field_omitempty("event_filter", e.event_filter)
      .field("state", e.state)
      .field("created_at", e.created_at)
      .field("updated_at", e.updated_at)
      .end_object();
}

// The key payment_intents_refreshed differs from the member name intents_refreshed, so renaming
// the member must not change the key that readers look up. A missing last_error means the last
// pass had no error, or that none has finished yet if last_pass_at is zero.
void write_json(common::JsonWriter& w, const RuntimeState& s) {
  w.begin_object()
      .field("last_pass_at", s.last_pass_at)
      .field_omitempty("last_error", s.last_error)
      .field("wallets_synced", s.wallets_synced)
      .field("payment_intents_refreshed", s.intents_refreshed)
      .field("transfers_refreshed", s.transfers_refreshed)
      .field("events_emitted", s.events_emitted)
      .end_object();
}

}  // namespace tarvel::merchant
