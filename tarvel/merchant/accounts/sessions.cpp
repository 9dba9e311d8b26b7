/*
 * Turns a sign-in into a stored session and a later request's cookie back into its caller.
 * Creation hands out a random token and stores its hash; a request hashes its cookie the same way
 * to find the session, then the user, then the merchant, and a gap at any step means no caller.
 * current_auth and current_dashboard_session_token go through session_from_request, so calling
 * them also renews a valid session or revokes an expired one.
 */
#include "tarvel/merchant/accounts/sessions.h"

#include <map>

#include "common/strings.h"
#include "tarvel/merchant/accounts/cookies.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
common::Duration session_ttl(const Config& config) {
  return config.dashboard_session_ttl > common::Duration::zero() ? config.dashboard_session_ttl
                                                                   : common::Duration(std::chrono::hours(12));
}

std::string infer_device_label(std::string_view user_agent) {
  const std::string agent = common::to_lower(user_agent);
  const auto holds = [&agent](std::string_view mark) { return agent.find(mark) != std::string::npos; };
  // The order decides where marks overlap. Android agents name Linux too, as in "(Linux; Android
  // 14)", and iPhone agents usually say "like Mac OS X", so the narrower marks are tried before
  // "mac os" and "linux".
  if (holds("iphone") || holds("ios")) return "iPhone";
  if (holds("android")) return "Android";
  if (holds("windows")) return "Windows browser";
  if (holds("mac os")) return "Mac browser";
  if (holds("linux")) return "Linux browser";
  return "Browser session";
}

common::Result<NewSession> create_user_session(const Service& service, const User& user,
                                               const common::http::Request& request, common::RandomSource& random) {
  NewSession created;
  std::string token = new_secret(random);
  created.token = common::SecretString(token);
  // new_secret returns an ordinary string, so it is wiped once the SecretString has its copy. From
  // here on only created.token holds the text, which is why the hash below is taken from there.
  common::secure_zero(token.data(), token.size());
  const common::Time now = service.now();
  const std::string_view agent = request.headers.get("User-Agent").value_or("");
  // All times come from one reading of the clock, so the session lasts exactly its lifetime and
  // counts as re-verified from its first moment.
  created.session = UserSession{.id = new_id("sess", random), .user_id = user.id, .merchant_id = user.merchant_id,
                                .state = "active", .ip_address = request_ip(request, service.trusted_proxies()),
                                .user_agent = std::string(common::trim_space(agent)),
                                .device_label = infer_device_label(agent), .created_at = now, .last_seen_at = now,
                                .expires_at = now + session_ttl(service.config()), .step_up_at = now};
  if (auto stored = create_session(service.store(), hash_secret(created.token.view()), created.session); !stored) {
    return common::fail(stored.error());
  }
  return created;
}

common::Result<std::optional<AuthContext>> session_from_request(const Service& service,
                                                               const common::http::Request& request) {
  std::optional<std::string> cookie = first_cookie(request.headers, kSessionCookie);
  if (!cookie) return std::nullopt;
  // The trimmed text must be copied before the wipe, because it is read from the cookie's own
  // buffer.
  common::SecretString token(common::trim_space(*cookie));
  common::secure_zero(cookie->data(), cookie->size());
  if (token.empty()) return std::nullopt;

  auto session = get_session_by_token_hash(service.store(), hash_secret(token.view()));
  if (!session) return common::fail(session.error());
  if (!*session) return std::nullopt;
  const common::Time now = service.now();
  // The expiry moment itself is still valid: with a 12-hour lifetime, a use at exactly 12 hours
  // renews the session and one a second later revokes it. The result of the revocation is dropped,
  // since the caller gets nothing either way.
  if (now > (*session)->expires_at) {
    (void)revoke_session(service.store(), (*session)->id);
    return std::nullopt;
  }
  auto user = get_user(service.store(), (*session)->user_id);
  if (!user) return common::fail(user.error());
  if (!*user || (*user)->user.state != "active") return std::nullopt;
  // The merchant is taken from the user's record, not from the session's own merchant_id.
  auto merchant = get_merchant(service.store(), (*user)->user.merchant_id);
  if (!merchant) return common::fail(merchant.error());
  if (!*merchant) return std::nullopt;

  (void)touch_session(service.store(), (*session)->id, now + session_ttl(service.config()), (*session)->step_up_at);
  // A failed renewal does not turn the request away, as its result is dropped. The renewal writes
  // step_up_at back as it was read, so ordinary use does not prolong a re-verification.
  return AuthContext{.session = std::move(**session), .user = std::move((*user)->user),
                     .merchant = std::move(**merchant), .token = std::move(token)};
}

// A caller that must tell a store failure from a missing sign-in needs session_from_request
// itself.
std::optional<AuthContext> current_auth(const Service& service, const common::http::Request& request) {
  auto auth = session_from_request(service, request);
  return auth ? std::move(*auth) : std::nullopt;
}

common::SecretString current_dashboard_session_token(const Service& service, const common::http::Request& request) {
  auto auth = current_auth(service, request);
  return auth ? std::move(auth->token) : common::SecretString();
}

bool stepped_up(const Service& service, const AuthContext& auth, common::Duration window) {
  if (window <= common::Duration::zero()) window = kDefaultStepUpWindow;
  const common::Time at = auth.session.step_up_at;
  // A zero time means no re-verification and is refused whatever the window. The window's end is
  // included: with 900 seconds, an age of 900 passes and 901 does not.
  return !at.is_zero() && service.now() - at <= window;
}

}  // namespace tarvel::merchant
