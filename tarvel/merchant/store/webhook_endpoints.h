#pragma once
// The merchants' webhook endpoints. Their signing secrets are sealed under the store's data
// encryption key when one is set (sealing.h) and opened on every read; secrets stored plain, before
// a key was set, still read. A sealed secret that cannot be opened fails the read.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the endpoint with the values given (the service supplies the defaults), its secret sealed.
[[nodiscard]] common::Status create_webhook_endpoint(Db db, const WebhookEndpoint& endpoint);
// The merchant's "active" endpoints, newest `created_at` first: where each new event goes.
[[nodiscard]] common::Result<std::vector<WebhookEndpoint>> list_webhook_endpoints(Db db,
                                                                                 std::string_view merchant_id);
// The endpoint in any state, or nothing.
[[nodiscard]] common::Result<std::optional<WebhookEndpoint>> get_webhook_endpoint(Db db, std::string_view id);

}  // namespace tarvel::merchant
