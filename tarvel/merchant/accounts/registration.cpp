/*
 * Creates a merchant with everything it needs to start. The records are first built in memory from
 * one time and one random source, then written in a single transaction, and only after that
 * returned with the key's plaintext. The JSON writers cover two audiences: the caller, who gets
 * the key, and the event log, which does not.
 */
#include "tarvel/merchant/accounts/registration.h"

#include "common/strings.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/api_key_policy.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/merchant_policies.h"
#include "tarvel/merchant/store/merchants.h"

namespace tarvel::merchant {
namespace {

// The payload of "merchant.created".
struct MerchantCreated {
  // A reference, so the payload must be written while the merchant is alive; below, it is turned
  // into text within one expression.
  const Merchant& merchant;
};

void write_json(common::JsonWriter& w, const MerchantCreated& created) {
  // Carries the merchant and two fixed texts. Keep the API key out, as this text is stored with
  // the event.
  w.begin_object()
      .field("merchant", created.merchant)
      .field("wallet_creation", "none_on_signup")
      .field("wallet_secret_policy", "client-held-only")
      .end_object();
}

}  // namespace

void write_json(common::JsonWriter& w, const MerchantBootstrap& b) {
  w.begin_object().field("merchant", b.merchant).field("api_key", b.api_key).field_omitempty("note", b.note).end_object();
}

common::Result<MerchantBootstrap> register_merchant(const Service& service, std::string_view name,
                                                    common::RandomSource& random) {
  const std::string_view trimmed = common::trim_space(name);
  if (trimmed.empty()) return common::fail("merchant name required");
  const common::Time now = service.now();
  MerchantBootstrap made{.merchant = Merchant{.id = new_id("mrc", random), .name = std::string(trimmed),
                                              .state = "active", .created_at = now, .updated_at = now},
                         .note = std::string(kRegistrationNote)};
  // Identifiers and key are drawn from the same source in a fixed order, so reordering these steps
  // changes the values a repeatable source yields.
  std::string key = new_api_key(random);
  made.api_key = APIKey{.id = new_id("key", random), .merchant_id = made.merchant.id, .label = "default",
                        .prefix = key.substr(0, kAPIKeyPrefixLength), .created_at = now, .updated_at = now,
                        .plaintext = common::SecretString(key)};
  // Wipes the local copy. The prefix and the SecretString must be taken before this, or they would
  // be built from zeros.
  common::secure_zero(key.data(), key.size());

  // A merchant being born has no webhook endpoint yet: the event is stored with the rest and
  // queues nothing.
  const Event created = new_event({.merchant_id = made.merchant.id, .type = "merchant.created",
                                   .object_type = "merchant", .object_id = made.merchant.id},
                                  event_payload_json(MerchantCreated{made.merchant}), now, random);
  // Writes must go through the db passed in, not service.store(), to belong to this transaction. A
  // failed status returned from the lambda undoes the writes before it.
  auto stored = Db(service.store()).atomically([&](Db db) -> common::Status {
    if (auto merchant = create_merchant(db, made.merchant); !merchant) return merchant;
    if (auto key_row = create_api_key(db, made.api_key); !key_row) return key_row;
    const APIKeyPolicy policy{.api_key_id = made.api_key.id, .scopes_csv = std::string(kFirstKeyScopes),
                              .last_rotated_at = now};
    if (auto policy_row = upsert_api_key_policy(db, policy); !policy_row) return policy_row;
    if (auto event = create_event(db, created); !event) return event;
    (void)upsert_merchant_policy(db, default_policy(service, made.merchant.id));
    // Reached even if the policy was not stored; get_or_create_policy then makes one at the first
    // read.
    return {};
  });
  if (!stored) return common::fail(stored.error());
  return made;
}

}  // namespace tarvel::merchant
