#pragma once
// Registration of a merchant (workspace) with its first API key. Registration creates no wallet:
// wallets are attached afterwards as records of addresses whose secrets stay with their owners.

#include <string_view>

#include "common/json_writer.h"
#include "common/random.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kRegistrationNote =
    "Workspace/account created without a default wallet. Connect or restore a wallet from a 24-word mnemonic so "
    "the user sees and controls the wallet secret locally.";

// What registration hands out: the merchant and its first key, whose text is shown only here.
struct MerchantBootstrap {
  Merchant merchant{};
  APIKey api_key{};  // with its plaintext
  std::string note{};
};

// {"merchant", "api_key" (with "plaintext"), "note"}.
void write_json(common::JsonWriter& w, const MerchantBootstrap& bootstrap);

// Registers a merchant under the trimmed name, all at one time, now: the merchant ("mrc", active);
// its first key ("key", label "default") with the scopes kFirstKeyScopes and no address list; the
// event "merchant.created" for it; and its default policy (default_policy; a failure to store it is
// ignored). All of it is stored, or nothing is. Errors: "merchant name required", then the store's.
[[nodiscard]] common::Result<MerchantBootstrap> register_merchant(const Service& service, std::string_view name,
                                                                  common::RandomSource& random = common::os_random());

}  // namespace tarvel::merchant
