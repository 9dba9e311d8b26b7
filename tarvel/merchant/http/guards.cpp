/*
 * Finds out who is calling and whether the handler may go on. The admin and scanner guards compare
 * the request's one token with a configured secret; require_merchant tries the dashboard session
 * first and an API key second, with the scope that the method and decoded path ask for. Handlers
 * of merchant endpoints then pass the caller to caller_permitted, which checks the user's
 * permission when a session was used. Nothing is kept here between calls; sessions, keys and
 * policies are read through the service.
 */
#include "tarvel/merchant/http/guards.h"

#include "common/bytes.h"
#include "common/http_mux.h"
#include "common/secret_input.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant {
namespace {

// Whether the request presents `configured`, compared in constant time (lengths are not secret).
bool presents(const common::http::Request& request, std::string_view configured) {
  const std::string token = subtle_token(request);
  // An empty token is turned away first, so it cannot equal an empty secret. The length test comes
  // next so that the constant-time comparison gets two inputs of one size: a 19-byte token against
  // a 12-byte secret stops there.
  return !token.empty() && token.size() == configured.size() &&
         primitives::ct::equal(common::as_bytes(token), common::as_bytes(configured));
}

// A plain prefix test: the path counts as below a directory only when the caller's prefix ends in
// "/". "/api/v1/wallets" without it also takes in "/api/v1/wallets/wal_1".
bool below(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

}  // namespace

std::string subtle_token(const common::http::Request& request) {
  if (const auto key = common::trim_space(request.headers.get("X-API-Key").value_or("")); !key.empty()) {
    return std::string(key);
  }
  const std::string_view authorization = common::trim_space(request.headers.get("Authorization").value_or(""));
  constexpr std::string_view kScheme = "bearer ";
  // The scheme with its blank is 7 bytes. A trimmed "Bearer" has 6 and gives no token; "Bearerx"
  // has 7, but its last byte is not the blank. Past this test, substr at 7 is within range.
  if (authorization.size() <= kScheme.size() - 1 ||
      common::to_lower(authorization.substr(0, kScheme.size())) != kScheme) {
    return "";
  }
  return std::string(common::trim_space(authorization.substr(kScheme.size())));
}

bool require_scanner(const Service& service, common::http::Exchange& exchange) {
  // Presented tokens are trimmed, so the secret must be too, or one configured with a blank at its
  // end could never match. A secret of blanks alone then counts as not configured.
  const std::string_view configured = common::trim_space(common::secret_text(service.config().scanner_token));
  if (configured.empty()) {
    write_err(exchange, 403, "scanner token not configured");
    return false;
  }
  if (presents(exchange.request(), configured)) return true;
  write_err(exchange, 401, "unauthorized scanner");
  return false;
}

bool require_admin(const Service& service, common::http::Exchange& exchange) {
  // Works like require_scanner but against its own secret, so one token opens both kinds of
  // endpoint only if both are configured alike.
  const std::string_view configured = common::trim_space(common::secret_text(service.config().admin_token));
  if (configured.empty()) {
    write_err(exchange, 403, "admin token not configured");
    return false;
  }
  if (presents(exchange.request(), configured)) return true;
  write_err(exchange, 401, "unauthorized");
  return false;
}

std::optional<MerchantCaller> require_merchant(const Service& service, common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  // A valid session decides at once: a token sent along with it is not read, and no API scope is
  // asked for.
  if (auto auth = current_auth(service, request)) {
    // Copied, since the session moved into the result keeps its own merchant as well.
    Merchant merchant = auth->merchant;
    return MerchantCaller{.merchant = std::move(merchant), .key = {}, .session = std::move(auth)};
  }
  // Without a presented token, the workspace key of the request's dashboard session stands in. The
  // session is read again here: one that passed above has already decided, so this key serves only
  // a session that became valid between the two reads.
  common::SecretString token(subtle_token(request));
  if (token.empty()) token = service.workspace_key(current_dashboard_session_token(service, request).view());
  auto grant =
      authenticate_api_key_request(service.store(), token.view(), request_ip(request, service.trusted_proxies()),
                                   required_api_scope_for_request(request));
  // Two levels of failure: an error carries a text for the client, such as a missing policy or
  // scope, while an empty result below means no usable key and gets the general text.
  if (!grant) {
    write_err(exchange, 401, grant.error().message());
    return std::nullopt;
  }
  if (!*grant) {
    write_err(exchange, 401, "unauthorized");
    return std::nullopt;
  }
  return MerchantCaller{.merchant = std::move((*grant)->merchant), .key = std::move((*grant)->key), .session = {}};
}

bool caller_permitted(const MerchantCaller& caller, common::http::Exchange& exchange, std::string_view permission) {
  // A key caller has no session, so the test must stop before the session is dereferenced.
  if (!caller.session || has_permission(&caller.session->user, permission)) return true;
  write_err(exchange, 403, "insufficient permission");
  return false;
}

std::string required_api_scope(std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  const bool get = method == "GET";
  if (post && path == "/api/v1/transfers/quote") return "transfer.quote";
  if (post && path == "/api/v1/transfers") return "transfer.write";
  if (get && path == "/api/v1/transfers") return "transfer.read";
  // Must stand before the next rule, which also matches and would let a key with only
  // "transfer.read" cancel.
  if (post && below(path, "/api/v1/transfers/") && path.ends_with("/cancel")) return "transfer.write";
  if (below(path, "/api/v1/transfers/")) return "transfer.read";
  if (post && path == "/api/v1/wallets") return "wallet.write";
  if (method == "DELETE" && below(path, "/api/v1/wallets/")) return "wallet.write";
  // The missing end slash covers both the list and the paths below it. POST on the list and DELETE
  // below it were taken above, so POST /api/v1/wallets/wal_1/sync needs only "wallet.read".
  if (below(path, "/api/v1/wallets") || path == "/api/v1/address/validate" || path == "/api/v1/client-scan/outputs") {
    return "wallet.read";
  }
  if (path == "/api/v1/client-transfer/intent" || path == "/api/v1/client-transfer/submit" ||
      path == "/api/v1/client-transfer/record" || path == "/api/v1/v19-migration/import-credit") {
    return "transfer.write";
  }
  if (post && path == "/api/v1/webhooks") return "webhook.write";
  if (get && path == "/api/v1/webhooks") return "webhook.read";
  if (post && below(path, "/api/v1/webhooks/")) return "webhook.write";
  // Has to precede the wider payment-intents rule, which would ask for "intent.write" instead.
  if (post && below(path, "/api/v1/payment-intents/") && path.ends_with("/scanner-output")) return "scanner.write";
  if (post && below(path, "/api/v1/payment-intents")) return "intent.write";
  // Unlisted paths and methods in another case end here, so a new endpoint that needs a stronger
  // scope must have its rule above.
  return "wallet.read";
}

std::string required_api_scope_for_request(const common::http::Request& request) {
  // Decoding first makes an escaped spelling such as "%2F" for "/" need the same scope as the
  // plain path.
  return required_api_scope(request.method, common::http::decoded_path(request));
}

std::vector<std::string> split_tail(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> segments;
  // Without this return the loop would yield one empty segment for an empty rest.
  if (path.empty()) return segments;
  // For "a//b" the slashes at 1 and 2 give "a" and "", then the rest from 3 gives "b" and ends the
  // loop.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

}  // namespace tarvel::merchant
