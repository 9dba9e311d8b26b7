#pragma once
// The merchant service's settings. The command fills them from its options; new_service
// (service_builder.h) resolves the secret triples and puts the defaults in place of the values left
// unset (apply_defaults).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/secret.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::merchant {

inline constexpr std::string_view kDefaultDataEncryptionKeyEnv = "TARVEL_DATA_ENCRYPTION_KEY";
inline constexpr std::string_view kDefaultBrandName = "Tarvel Wallet Console";
inline constexpr std::string_view kDefaultBrandTagline = "Commercial control plane for Tarvel wallets";
inline constexpr std::string_view kDefaultRPCURL = "http://127.0.0.1:28555";
inline constexpr std::string_view kDefaultCurrency = "TARVEL";
// The seed registry's built-in seeds when none are configured: loopback addresses only, since a
// deployment names its own seeds and nothing that looks like a real one is built in.
inline constexpr std::array<std::string_view, 3> kDefaultSeedAddresses = {"127.0.0.1:28444", "127.0.0.2:28444",
                                                                          "127.0.0.3:28444"};
inline constexpr std::string_view kDefaultSeedDnsZone = "localhost";

struct Config {
  // The merchant database file and the folder that wallet records name; both required.
  std::string db_path{};
  std::string wallets_root{};  // created when missing
  // Accepted from the command; nothing of the service reads it.
  std::string shared_wallets_root{};
  // The node: its JSON-RPC URL (kDefaultRPCURL when blank), its token as a triple handed only to
  // the RPC client, and the budget of one call (10 s when zero or negative).
  std::string rpc_url{};
  common::SecretBytes rpc_token{};
  std::string rpc_token_file{};
  std::string rpc_token_env{};
  common::Duration rpc_timeout{};
  // Transfers: the automatic fee's multiplier (1.5 when zero or negative) and ceiling (0: none).
  double default_fee_safety = 0;
  std::uint64_t default_max_auto_fee = 0;
  // Payment intents without a currency; kDefaultCurrency when empty (not trimmed).
  std::string default_currency{};
  // The admin and the local scanner's bearer tokens, each as a triple; the resolved value replaces
  // the first field and is empty when none is configured.
  common::SecretBytes admin_token{};
  std::string admin_token_file{};
  std::string admin_token_env{};
  common::SecretBytes scanner_token{};
  std::string scanner_token_file{};
  std::string scanner_token_env{};
  // Webhook delivery: the loop's period (5 s when zero or negative), the whole-request budget of
  // the outgoing client (10 s) and the attempts setting (10 when zero or negative).
  common::Duration webhook_interval{};
  common::Duration webhook_http_timeout{};
  int webhook_max_attempts = 0;
  // Networks whose addresses webhook deliveries may reach although they are not global unicast
  // (webhook_destinations.h): comma-separated blocks ("10.1.0.0/16") or addresses, read as the
  // trusted-proxy list is (client_address.h); empty: none.
  std::string webhook_allow_networks{};
  // The public address of the dashboard, for links in mails and the install note of the Windows
  // companion ZIP.
  std::string app_url{};
  // Self-service owner sign-up.
  bool public_registration = false;
  // The dashboard unlock password; empty disables the owner bootstrap.
  common::SecretBytes dashboard_password{};
  // Lifetime of a dashboard session; 12 h when zero or negative.
  common::Duration dashboard_session_ttl{};
  // Comma-separated fallback lists of the host and origin gates, and the initial lists of new
  // merchant policies.
  std::string allowed_origins{};
  std::string allowed_hosts{};
  // Copied into the default merchant policy and used by the token mails.
  std::string brand_name{};     // kDefaultBrandName when blank
  std::string brand_tagline{};  // kDefaultBrandTagline when blank
  std::string support_email{};  // no support line when blank
  std::string logo_url{};
  // The HTTPS origin of the outside QR-code image service the pages may show images from (for
  // example "https://qr.example"); blank: none, and the pages' image policy names no outside origin.
  std::string qr_image_origin{};
  // Mail.
  std::string smtp_host{};
  int smtp_port = 0;  // 587 when 0; a negative port stays as given
  std::string smtp_user{};
  common::SecretBytes smtp_pass{};
  std::string smtp_from{};
  // PEM certificates trusted for the mail server's TLS instead of the system's roots; empty: the
  // system's roots.
  std::string smtp_ca_pem{};
  // The data encryption key as a value, a file or an environment variable (the value wins over the
  // file, the file over the variable).
  common::SecretBytes data_encryption_key{};
  std::string data_encryption_key_file{};
  std::string data_encryption_key_env{};  // kDefaultDataEncryptionKeyEnv when blank
  // Development only: answers that issue an e-mail token carry it, plain text included.
  // new_service sets it from DEV_RETURN_EMAIL_TOKENS (token_mail.h), which production refuses.
  bool dev_return_email_tokens = false;
  // Period of the background pass that runs the expiry operations; 10 s when zero or negative.
  common::Duration background_sync_interval{};
  // The seed registry's three built-in seeds, as host:port of their peer-to-peer listeners, each
  // kDefaultSeedAddresses' when blank; and the DNS zone their names lie in, kDefaultSeedDnsZone
  // when blank.
  std::array<std::string, 3> seed_addresses{};
  std::string seed_dns_zone{};
  // Whether the public chain view lists the amount, fee and transaction id of merchants' recent
  // transfers; off, it shows only their state and times.
  bool vorn_public_transfer_details = false;
};

// `config` with the defaults above in place of unset values.
void apply_defaults(Config& config);

// The variables that name the deployment, read in this order; the last is the generic name many
// hosting setups already set.
inline constexpr std::array<std::string_view, 4> kDeploymentVariables = {"TARVEL_ENV", "TARVEL_MODE", "APP_ENV",
                                                                         "ENVIRONMENT"};

// True when one of kDeploymentVariables, trimmed and lower-cased, is "production", "prod",
// "mainnet-prod" or "commercial-prod". Production refuses to start without a data encryption key
// and refuses a pass phrase as one.
bool is_production_runtime(const params::EnvLookup& env);

}  // namespace tarvel::merchant
