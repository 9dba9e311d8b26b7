#pragma once
// Building the merchant service from the command's settings: the checks, the defaults, the folders,
// the store, the four secret triples and the data key, in that order; the first failure is returned
// and leaves nothing running.

#include <filesystem>
#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/secret_input.h"
#include "tarvel/merchant/service/config.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// What the service reads of its process. The environment is required; the clock and log default to
// the real clock and standard error.
struct ServiceEnvironment {
  common::EnvLookup env;
  common::Clock* clock = nullptr;
  common::Logger* log = nullptr;
};

// The service for `config`. Errors, in this order: in production, the development switch
// DEV_RETURN_EMAIL_TOKENS ("DEV_RETURN_EMAIL_TOKENS is forbidden when TARVEL_ENV/TARVEL_MODE/APP_ENV
// is production"); "db path required", "wallets root required"
// (both after trimming); the folder of db_path created with mode 0700 when missing and
// wallets_root made private (make_private_folder; "mkdir ...", "chmod ..."); the store's opening
// error; the secret triples resolved RPC token, admin token, scanner token,
// data key (common/secret_input.h texts); in production (is_production_runtime) an empty data key
// ("production merchantd requires a data encryption key; set -data-encryption-key-file or
// TARVEL_DATA_ENCRYPTION_KEY") or a pass phrase as one; an unusable key (sealing.h texts).
// Without a data key, second-factor and webhook secrets are stored in the clear: logged once as a
// [WARN]. The service's delivery loop runs the webhook outbox pass (webhook_delivery.h).
common::Result<std::unique_ptr<Service>> new_service(Config config, const ServiceEnvironment& environment);

// A folder of the service's own that holds wallets or the store: made with mode 0700 (and any
// missing parents) when missing; when it exists with permissions for others, those are taken away
// with a [WARN] line naming the old and new modes. A folder with the sticky bit (one that users
// share, such as /tmp) is left as it is, with a [WARN] line. Errors: "mkdir <path>: ...", "stat
// <path>: ...", "chmod <path>: ...".
common::Status make_private_folder(const std::filesystem::path& dir, common::Logger& log);

}  // namespace tarvel::merchant
