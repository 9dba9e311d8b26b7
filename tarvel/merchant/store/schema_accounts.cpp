// The account and security tables. Their unique indexes carry rules the account operations rely
// on: one user per e-mail text within a merchant (exact text comparison), one session per token
// hash, one beneficiary per address within a merchant.

#include <array>

#include "tarvel/merchant/store/schema.h"

namespace tarvel::merchant::schema {
namespace {

// Order matters: each index follows the table it covers. IF NOT EXISTS compares names only, so
// editing a CREATE statement here changes new databases and leaves an existing table or index as
// it was. The array size must follow the list: an extra statement does not compile, and a missing
// one leaves an empty entry at the end. No table declares a foreign key, so deleting a user does
// not remove that user's sessions, recovery codes or tokens; the code that deletes must do so.
// Policy tables are keyed by their merchant or API key, which allows one row for each.
constexpr std::array<std::string_view, 15> kAccountStatements = {
    R"sql(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  password_salt TEXT NOT NULL,
  role TEXT NOT NULL,
  permissions_json TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  email_verified_at INTEGER NOT NULL DEFAULT 0,
  twofa_secret TEXT NOT NULL DEFAULT '',
  twofa_enabled INTEGER NOT NULL DEFAULT 0,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  password_changed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_merchant_email ON users(merchant_id, email)",
    R"sql(CREATE TABLE IF NOT EXISTS user_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  merchant_id TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  ip_address TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  device_label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  step_up_at INTEGER NOT NULL DEFAULT 0
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_user_sessions_hash ON user_sessions(token_hash)",
    R"sql(CREATE TABLE IF NOT EXISTS recovery_codes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS email_tokens (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  merchant_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  email TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_email_tokens_user_kind ON email_tokens(user_id, kind, state)",
    R"sql(CREATE TABLE IF NOT EXISTS merchant_policies (
  merchant_id TEXT PRIMARY KEY,
  require_beneficiary_allowlist INTEGER NOT NULL DEFAULT 0,
  beneficiary_activation_delay_sec INTEGER NOT NULL DEFAULT 86400,
  high_risk_reauth_sec INTEGER NOT NULL DEFAULT 900,
  allowed_origins TEXT NOT NULL DEFAULT '',
  allowed_hosts TEXT NOT NULL DEFAULT '',
  brand_name TEXT NOT NULL DEFAULT '',
  brand_tagline TEXT NOT NULL DEFAULT '',
  support_email TEXT NOT NULL DEFAULT '',
  logo_url TEXT NOT NULL DEFAULT '',
  settings_locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS beneficiaries (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  address TEXT NOT NULL,
  label TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  activation_at INTEGER NOT NULL DEFAULT 0,
  created_by_user_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_beneficiaries_merchant_address ON beneficiaries(merchant_id, address)",
    R"sql(CREATE TABLE IF NOT EXISTS audit_logs (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL,
  action TEXT NOT NULL,
  target_type TEXT NOT NULL DEFAULT '',
  target_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  ip_address TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  details_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_audit_logs_merchant_created ON audit_logs(merchant_id, created_at DESC)",
    R"sql(CREATE TABLE IF NOT EXISTS security_events (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  type TEXT NOT NULL,
  message TEXT NOT NULL,
  details_json TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_security_events_merchant_created ON security_events(merchant_id, created_at DESC)",
    R"sql(CREATE TABLE IF NOT EXISTS api_key_policies (
  api_key_id TEXT PRIMARY KEY,
  scopes_csv TEXT NOT NULL DEFAULT '',
  allowed_ips_csv TEXT NOT NULL DEFAULT '',
  last_rotated_at INTEGER NOT NULL DEFAULT 0
))sql",
};

}  // namespace

// Every statement is a no-op once its table or index exists, so this can run at each open. A
// unique index that is still absent cannot be built over rows that already break it: two users
// with the same merchant and e-mail would stop the run at the second statement, and the tables
// after it would not be created. Unlike migrate_base, this step adds no columns to existing
// tables; a column added to a CREATE statement above also needs a ColumnAddition passed to
// add_missing_columns after run_all, with a default if it is NOT NULL.
common::Status migrate_accounts(Db db) { return run_all(db, kAccountStatements); }

}  // namespace tarvel::merchant::schema
