/*
 * Assembles a Service from a Config in a fixed run of steps, each of which ends the build on its
 * first error. The checks of the settings come before anything is made on disk; then follow the
 * folders, the store, the secrets and the data key, which goes into the open store before the
 * service takes that over. The Config is a by-value copy that is altered on the way: defaults are
 * filled in and secrets resolved in place.
 */
#include "tarvel/merchant/payments/service_builder.h"

#include <filesystem>
#include <utility>

#include "common/files.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/payments/runtime_pass.h"
#include "tarvel/merchant/payments/webhook_delivery.h"

namespace tarvel::merchant {
namespace {

constexpr mode_t kFolderMode = 0700;

// Resolves the triple into `value`, which holds the configured value before and the secret after.
common::Status resolve_into(common::SecretBytes& value, std::string_view file, std::string_view env_name,
                            const common::EnvLookup& env) {
  // The result lands in a local first, so on failure `value` still holds the configured text.
  auto secret = common::resolve_secret_flag(common::secret_text(value), file, env_name, env);
  if (!secret) return common::fail(std::move(secret.error()));
  value = std::move(*secret);
  return {};
}

}  // namespace

common::Status make_private_folder(const std::filesystem::path& dir, common::Logger& log) {
  if (auto made = common::make_directories(dir, kFolderMode); !made) return made;
  std::error_code failed;
  const auto permissions = std::filesystem::status(dir, failed).permissions();
  // `failed` has to be tested first: on an error status() yields perms::unknown, whose bits
  // include the sticky one, and the folder would be taken for a shared one.
  if (!failed && (permissions & std::filesystem::perms::sticky_bit) != std::filesystem::perms::none) {
    log.printf("[WARN] merchantd: folder {} is shared (sticky bit set) and left open to other users; give the "
               "service a folder of its own",
               dir.string());
    // Returning here keeps the narrowing below away from a shared folder; taking 01777 down to
    // 0700 would shut its other users out.
    return {};
  }
  auto had = common::restrict_permissions(dir, kFolderMode);
  if (!had) return common::fail(had.error());
  if (*had) {
    // The new mode is the old one masked, so no owner bit is added: 0755 is shown as 0700, and
    // 0550 would be shown as 0500.
    log.printf("[WARN] merchantd: folder {} was open to other users (mode {:04o}); it is now {:04o}", dir.string(),
               **had, **had & kFolderMode);
  }
  return {};
}

common::Result<std::unique_ptr<Service>> new_service(Config config, const ServiceEnvironment& environment) {
  const common::EnvLookup& env = environment.env;
  const bool production = is_production_runtime(env);
  if (production && dev_return_email_tokens(env)) {
    return common::fail("DEV_RETURN_EMAIL_TOKENS is forbidden when TARVEL_ENV/TARVEL_MODE/APP_ENV is production");
  }
  if (common::trim_space(config.db_path).empty()) return common::fail("db path required");
  if (common::trim_space(config.wallets_root).empty()) return common::fail("wallets root required");
  // Must run before the secrets are resolved, since it also fills in blank names of environment
  // variables that resolve_into then looks up.
  apply_defaults(config);
  // The environment overrides whatever the caller put in this field.
  config.dev_return_email_tokens = dev_return_email_tokens(env);

  const std::filesystem::path db_path(config.db_path);
  // A bare file name such as "merchantd.sqlite" has no parent, so there is no folder to make.
  if (db_path.has_parent_path()) {
    if (auto made = common::make_directories(db_path.parent_path(), kFolderMode); !made) return common::fail(made.error());
  }
  common::Logger stderr_log(common::stderr_sink(), common::LogPrefix::timestamp);
  common::Logger& log = environment.log != nullptr ? *environment.log : stderr_log;
  if (auto made = make_private_folder(config.wallets_root, log); !made) return common::fail(made.error());

  // The store outlives this function, so it is given the caller's log pointer and not the address
  // of the local stderr_log.
  auto store = Store::open(db_path, {.clock = environment.clock, .log = environment.log});
  if (!store) return common::fail(std::move(store.error()));

  // Moved out before the Config goes to the service, so the settings the service keeps hold no RPC
  // token; the client's token is passed separately at construction.
  common::SecretBytes rpc_token = std::move(config.rpc_token);
  if (auto s = resolve_into(rpc_token, config.rpc_token_file, config.rpc_token_env, env); !s) return common::fail(s.error());
  if (auto s = resolve_into(config.admin_token, config.admin_token_file, config.admin_token_env, env); !s) {
    return common::fail(s.error());
  }
  if (auto s = resolve_into(config.scanner_token, config.scanner_token_file, config.scanner_token_env, env); !s) {
    return common::fail(s.error());
  }
  if (auto s = resolve_into(config.data_encryption_key, config.data_encryption_key_file,
                            config.data_encryption_key_env, env);
      !s) {
    return common::fail(s.error());
  }

  // A view into `config`: it must not be used once `config` is moved into the service below.
  const std::string_view data_key = common::secret_text(config.data_encryption_key);
  if (production && data_key.empty()) {
    return common::fail(
        "production merchantd requires a data encryption key; set -data-encryption-key-file or "
        "TARVEL_DATA_ENCRYPTION_KEY");
  }
  if (auto set = (*store)->set_data_encryption_key(data_key, production ? PassPhrase::refused : PassPhrase::accepted);
      !set) {
    return common::fail(set.error());
  }
  if (data_key.empty()) {
    log.printf("[WARN] merchantd: no data encryption key is set, so second-factor and webhook secrets are stored "
               "in the clear; set -data-encryption-key-file or {}",
               config.data_encryption_key_env);
  }
  auto service = std::make_unique<Service>(std::move(config), std::move(*store), TrustedProxies::from_environment(env),
                                           common::secret_text(rpc_token));
  service->set_env(env);
  // The passes capture the Service object itself, not the local unique_ptr, so the reference stays
  // good when ownership moves to the caller.
  Service& built = *service;
  service->set_background_passes(
      {.webhook_delivery = [&built](std::stop_token stop) { process_webhook_outbox(built, std::move(stop)); },
       .runtime = [&built](std::stop_token stop) { process_runtime_pass(built, std::move(stop)); }});
  return service;
}

}  // namespace tarvel::merchant
