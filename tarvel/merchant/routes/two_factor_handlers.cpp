/*
 * Moves a user's second factor between off, pending and on, with the state held in the stored
 * user: a secret and an enabled flag. Each handler runs the same path: stepped_up_post, the
 * request body if it takes one, caller_user, a check of the present state, the store change,
 * audit_2fa, then the answer. The helpers that return nothing or false have already written the
 * response, so a handler must just return. An audit entry is written only once the store change
 * has succeeded.
 */
#include "tarvel/merchant/routes/two_factor_handlers.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/store/recovery_codes.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

// Base32 carries 5 bits a character, so 20 bytes (160 bits) give 32 characters with no padding.
constexpr std::size_t kSecretBytes = 20;

// Holds views only: the strings behind them must live until the answer is written, as the locals
// of handle_2fa_setup do.
struct SetupAnswer {
  std::string_view url;
  std::string_view secret;
};

void write_json(common::JsonWriter& w, const SetupAnswer& a) {
  // Keys go out in alphabetical order, as they do from the std::map answers of cancel and disable.
  w.begin_object().field("ok", true).field("otpauth_url", a.url).field("pending", true).field("secret", a.secret);
  w.end_object();
}

struct EnabledAnswer {
  const std::vector<std::string>& codes;
};

void write_json(common::JsonWriter& w, const EnabledAnswer& a) {
  w.begin_object().field("enabled", true).field("ok", true).field("recovery_codes", a.codes).end_object();
}

struct AlreadyEnabled {
  std::string_view message;
};

void write_json(common::JsonWriter& w, const AlreadyEnabled& a) {
  w.begin_object().field("error", "2fa_already_enabled").field("message", a.message).end_object();
}

// The signed-in caller, re-verified lately, making a POST.
std::optional<AuthContext> stepped_up_post(const Service& service, common::http::Exchange& exchange) {
  auto auth = require_recent_auth(service, exchange, kDefaultStepUpWindow);
  if (!auth) return std::nullopt;
  // Checked after the session, so a caller without one gets 401 whatever the method, and only a
  // re-verified caller sees 405.
  if (exchange.request().method != "POST") {
    write_method_not_allowed(exchange);
    return std::nullopt;
  }
  return auth;
}

// The caller's user with its secrets; nothing, after 500 "user lookup failed" (or the store's
// error when `store_text`), when it cannot be read.
std::optional<StoredUser> caller_user(const Service& service, common::http::Exchange& exchange, const AuthContext& auth,
                                      bool store_text = false) {
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when the
  // user does not exist. Only the first has an error text, so a missing user gets the fixed
  // message even with `store_text`.
  auto stored = get_user(service.store(), auth.user.id);
  if (!stored || !*stored) {
    write_err(exchange, 500, store_text && !stored ? stored.error().message() : "user lookup failed");
    return std::nullopt;
  }
  return std::move(**stored);
}

// Turns the user's two factors off and drops its recovery codes; false after a 500.
bool clear_two_factors(const Service& service, common::http::Exchange& exchange, std::string_view user_id) {
  // An empty secret with the flag false is the off state. The codes are deleted only if this
  // update succeeded.
  common::Status done = update_user_twofa(service.store(), user_id, "", false);
  if (done) done = delete_recovery_codes(service.store(), user_id);
  if (!done) write_err(exchange, 500, done.error().message());
  return done.has_value();
}

void audit_2fa(const Service& service, common::http::Exchange& exchange, const AuthContext& auth,
               std::string_view action) {
  audit_from_request(service, exchange.request(), &auth,
                     {.category = "security", .action = action, .target_type = "user", .target_id = auth.user.id});
}

}  // namespace

std::string totp_issuer(const Config& config) {
  const std::string_view brand = common::trim_space(config.brand_name);
  return std::string(brand.empty() ? "Tarvel" : brand);
}

std::string query_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up format as two hex digits and not as a negative number:
    // "é" in UTF-8 becomes "%C3%A9", and "a b@x" becomes "a+b%40x".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

common::SecretString otpauth_url(std::string_view issuer, std::string_view email, std::string_view secret) {
  // The secret goes in as it is, since base32 letters and digits need no escaping; a caller
  // passing other text would have to escape it first.
  const std::string escaped_issuer = query_escape(issuer);
  const std::string escaped_email = query_escape(email);
  const std::string_view pieces[] = {"otpauth://totp/", escaped_issuer, ":",        escaped_email,
                                     "?secret=",        secret,         "&issuer=", escaped_issuer};
  // The full length is reserved first so that the appends need not regrow the buffer while it
  // holds the secret.
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  common::SecretString url;
  url.reserve(size);
  for (const std::string_view piece : pieces) url.append(piece);
  return url;
}

void handle_2fa_setup(Service& service, common::http::Exchange& exchange) {
  const auto auth = stepped_up_post(service, exchange);
  if (!auth) return;
  const auto user = caller_user(service, exchange, *auth);
  if (!user) return;
  // Without this check the update below would replace a working secret and switch the factors off.
  if (user->user.twofa_enabled) {
    return write_json(exchange, 409, AlreadyEnabled{"2FA is already enabled. Disable it before starting a new setup."});
  }
  const common::SecretString secret = random_base32(kSecretBytes);
  common::Status stored = delete_recovery_codes(service.store(), auth->user.id);
  // Stored with the flag false: the secret is only pending until handle_2fa_confirm has seen a
  // code made from it.
  if (stored) stored = update_user_twofa(service.store(), auth->user.id, secret.view(), false);
  if (!stored) return write_err(exchange, 500, stored.error().message());
  audit_2fa(service, exchange, *auth, "start_2fa_setup");
  const common::SecretString url = otpauth_url(totp_issuer(service.config()), user->user.email, secret.view());
  write_secret_json(exchange, 200, SetupAnswer{.url = url.view(), .secret = secret.view()});
}

void handle_2fa_confirm(Service& service, common::http::Exchange& exchange) {
  const auto auth = stepped_up_post(service, exchange);
  if (!auth) return;
  const auto request = read_request<Setup2FARequest>(exchange);
  if (!request) return;
  const auto user = caller_user(service, exchange, *auth);
  if (!user) return;
  if (user->user.twofa_enabled) return write_json(exchange, 409, AlreadyEnabled{"2FA is already enabled."});
  // A blank secret means nothing is pending, either because setup never ran or because cancel or
  // disable cleared it.
  if (common::trim_space(user->twofa_secret.view()).empty()) {
    return write_err(exchange, 400, "no pending 2FA setup; click Setup 2FA first");
  }
  if (!validate_totp(user->twofa_secret.view(), request->code.view(), service.now()))
    return write_err(exchange, 400, "invalid code");

  const std::vector<std::string> codes = generate_recovery_codes(kRecoveryCodeCount);
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  // Only hashes reach the store; the plain codes exist just in `codes`, for the answer below.
  for (const std::string& code : codes) hashes.push_back(hash_recovery_code(code));
  // Both writes go through `tx`, not service.store(), which is what ties them together. The secret
  // is written back unchanged; only the flag flips.
  const common::Status enabled = Db(service.store()).atomically([&](Db tx) -> common::Status {
    if (auto saved = create_recovery_codes(tx, auth->user.id, hashes); !saved) return saved;
    return update_user_twofa(tx, auth->user.id, user->twofa_secret.view(), true);
  });
  if (!enabled) return write_err(exchange, 500, enabled.error().message());
  audit_2fa(service, exchange, *auth, "enable_2fa");
  write_secret_json(exchange, 200, EnabledAnswer{codes});
}

void handle_2fa_cancel(Service& service, common::http::Exchange& exchange) {
  const auto auth = stepped_up_post(service, exchange);
  if (!auth) return;
  const auto user = caller_user(service, exchange, *auth);
  if (!user) return;
  // Cancel asks for neither password nor code, so it must not reach clear_two_factors while the
  // factors are on.
  if (user->user.twofa_enabled) {
    return write_json(exchange, 409, AlreadyEnabled{"2FA is already enabled; use Disable 2FA to remove it."});
  }
  if (!clear_two_factors(service, exchange, auth->user.id)) return;
  audit_2fa(service, exchange, *auth, "cancel_2fa_setup");
  write_json(exchange, 200, std::map<std::string_view, bool>{{"ok", true}, {"pending", false}});
}

void handle_2fa_disable(Service& service, common::http::Exchange& exchange) {
  const auto auth = stepped_up_post(service, exchange);
  if (!auth) return;
  const auto request = read_request<ReverifyRequest>(exchange);
  if (!request) return;
  const auto user = caller_user(service, exchange, *auth, true);
  if (!user) return;
  const bool password_ok = verify_password(request->password.view(), user->password_hash, user->password_salt);
  // With the factors off no code is asked for, so a user with a merely pending secret can clear it
  // here with the password alone.
  const bool code_ok =
      !auth->user.twofa_enabled || validate_totp(user->twofa_secret.view(), request->otp.view(), service.now());
  if (!password_ok || !code_ok) return write_err(exchange, 401, kInvalidCredentialsError.text());
  if (!clear_two_factors(service, exchange, auth->user.id)) return;
  audit_2fa(service, exchange, *auth, "disable_2fa");
  write_json(exchange, 200, std::map<std::string_view, bool>{{"enabled", false}, {"ok", true}});
}

}  // namespace tarvel::merchant
