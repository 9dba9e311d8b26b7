#pragma once
// The merchant service's settings that its accounts, sessions, mails and background pass read.
// The command fills them from its options; apply_defaults puts the defaults in place of the values
// left unset.

#include <array>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/secret.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::merchant {

inline constexpr std::string_view kDefaultDataEncryptionKeyEnv = "TARVEL_DATA_ENCRYPTION_KEY";
inline constexpr std::string_view kDefaultBrandName = "Tarvel Wallet Console";
inline constexpr std::string_view kDefaultBrandTagline = "Commercial control plane for Tarvel wallets";

struct Config {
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
  std::string support_email{};
  std::string logo_url{};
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
  // Period of the background pass that runs the expiry operations; 10 s when zero or negative.
  common::Duration background_sync_interval{};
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
