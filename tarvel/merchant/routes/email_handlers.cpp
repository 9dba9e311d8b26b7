/*
 * Issues and spends the mailed tokens behind address verification and password reset. Both request
 * handlers end in issue_and_answer when there is a user to issue for; both confirm handlers start
 * with spend_token, which uses the token up before anything is done with it. A confirm step that
 * fails afterwards therefore costs the token, and the user has to ask for a new one. The user
 * acted on comes from the spent token, not from the confirm body.
 */
#include "tarvel/merchant/routes/email_handlers.h"

#include <optional>

#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/store/email_tokens.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

// Holds a reference, so it must not outlive the token; issue_and_answer builds it inside the call
// that writes it.
struct IssuedAnswer {
  const EmailToken& token;
};

void write_json(common::JsonWriter& w, const IssuedAnswer& a) {
  w.begin_object().field("ok", true).field("token", a.token).end_object();
}

// Issues a token of `kind` for the user and answers 200 {"ok"}, with the token in development.
void issue_and_answer(const Service& service, common::http::Exchange& exchange, const User& user,
                      std::string_view kind) {
  auto token = issue_email_token(service, user, kind);
  if (!token) return write_err(exchange, 500, token.error().message());
  if (service.config().dev_return_email_tokens) return write_secret_json(exchange, 200, IssuedAnswer{*token});
  write_ok(exchange);
}

// The token of `kind` the body names, spent now; nothing after the answer (400 "bad json" or
// "invalid or expired token", 500 for a store failure).
std::optional<std::pair<EmailToken, ConfirmEmailTokenRequest>> spend_token(const Service& service,
                                                                           common::http::Exchange& exchange,
                                                                           std::string_view kind) {
  if (exchange.request().method != "POST") {
    write_method_not_allowed(exchange);
    return std::nullopt;
  }
  auto request = read_request<ConfirmEmailTokenRequest>(exchange);
  if (!request) return std::nullopt;
  // The look-up is by hash and kind together, so a token of the other kind is not found and not
  // spent. The result has two layers: an error is a store failure (500), an empty value means no
  // such token (400).
  auto token = consume_email_token(service.store(), kind, hash_secret(request->token.view()));
  if (!token) {
    write_err(exchange, 500, token.error().message());
    return std::nullopt;
  }
  if (!*token) {
    write_err(exchange, 400, "invalid or expired token");
    return std::nullopt;
  }
  return std::pair(std::move(**token), std::move(*request));
}

}  // namespace

void handle_email_verify_request(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  // The body has to parse but its content is not used: the token is issued for the signed-in user,
  // so {} is enough while an empty body is a 400.
  if (!read_request<RequestEmailTokenRequest>(exchange)) return;
  issue_and_answer(service, exchange, auth->user, kVerifyEmailToken);
}

void handle_email_verify_confirm(Service& service, common::http::Exchange& exchange) {
  const auto spent = spend_token(service, exchange, kVerifyEmailToken);
  if (!spent) return;
  if (auto marked = mark_user_email_verified(service.store(), spent->first.user_id); !marked) {
    return write_err(exchange, 500, marked.error().message());
  }
  write_ok(exchange);
}

void handle_password_reset_request(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  const auto request = read_request<RequestEmailTokenRequest>(exchange);
  if (!request) return;
  auto merchant = merchant_by_login_email(service, request->email);
  if (!merchant) return write_err(exchange, 500, merchant.error().message());
  // An unknown address is answered ok like a known one, so outside development the body of an ok
  // answer does not reveal which addresses have an account.
  if (!*merchant) return write_ok(exchange);
  auto user = get_user_by_email(service.store(), (*merchant)->id, request->email);
  if (!user || !*user) return write_ok(exchange);
  issue_and_answer(service, exchange, (*user)->user, kPasswordResetToken);
}

void handle_password_reset_confirm(Service& service, common::http::Exchange& exchange) {
  const auto spent = spend_token(service, exchange, kPasswordResetToken);
  if (!spent) return;
  const auto& [token, request] = *spent;
  // Derived before the change is opened, so a password that is refused leaves the stored one and
  // the sessions alone, though the token is already gone.
  auto hash = derive_password_hash(request.password.view(), "");
  if (!hash) return write_err(exchange, 400, hash.error().message());
  // One change: a new password beside the old sessions would leave whoever took the account signed in.
  const common::Status reset = Db(service.store()).atomically([&](Db tx) -> common::Status {
    if (auto updated = update_user_password(tx, token.user_id, hash->hash_hex, hash->salt_hex); !updated) {
      return updated;
    }
    // Returned as the result of the whole change: if revoking fails, the password update made just
    // above is undone with it.
    return revoke_user_sessions(tx, token.user_id, "");
  });
  if (!reset) return write_err(exchange, 500, reset.error().message());
  write_ok(exchange);
}

}  // namespace tarvel::merchant
