#pragma once
// The merchants' webhook endpoints.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the endpoint with the values given (the service supplies the defaults).
[[nodiscard]] common::Status create_webhook_endpoint(Db db, const WebhookEndpoint& endpoint);
// The merchant's "active" endpoints, newest `created_at` first: where each new event goes.
[[nodiscard]] common::Result<std::vector<WebhookEndpoint>> list_webhook_endpoints(Db db,
                                                                                 std::string_view merchant_id);
// The endpoint in any state, or nothing.
[[nodiscard]] common::Result<std::optional<WebhookEndpoint>> get_webhook_endpoint(Db db, std::string_view id);

}  // namespace tarvel::merchant
