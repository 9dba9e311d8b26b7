/*
 * Issues e-mail tokens and mails them. issue_email_token stores the token's hash first and only
 * then calls send_token_email, so no mail carries a token the store does not know; from that point
 * a failure is logged and not returned. send_token_email settles the support address, has
 * token_mail_message build the text and passes it to the SMTP client. With no mail server or
 * sender configured it stops early and reports success.
 */
#include "tarvel/merchant/accounts/token_mail.h"

#include "common/smtp_client.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/email_tokens.h"

namespace tarvel::merchant {

bool mail_configured(const Config& config) {
  return !common::trim_space(config.smtp_host).empty() && !common::trim_space(config.smtp_from).empty();
}

bool dev_return_email_tokens(const params::EnvLookup& env) {
  // An unset variable and any word outside the three leave the switch off, "on" included.
  const auto value = env("DEV_RETURN_EMAIL_TOKENS");
  if (!value) return false;
  const std::string word = common::to_lower(common::trim_space(*value));
  return word == "1" || word == "true" || word == "yes";
}

std::string_view token_mail_subject(std::string_view kind) {
  if (kind == kVerifyEmailToken) return "Verify your Tarvel email";
  if (kind == kPasswordResetToken) return "Reset your Tarvel password";
  return "Tarvel security token";
}

common::SecretString token_mail_message(std::string_view kind, std::string_view to, std::string_view token,
                                        std::string_view support) {
  // Appended piece by piece, so the token is never in a buffer that is not wiped.
  const std::string_view pieces[] = {"To: ",   to,     "\r\nSubject: ", token_mail_subject(kind),
                                     "\r\n\r\nYour ", kind, " token is: ", token,
                                     "\n\nIf you did not request this, contact ", support, ".\r\n"};
  // The full length is added up first, so the buffer is large enough before the token goes in and
  // no append has to move it.
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  common::SecretString message;
  message.reserve(size);
  for (std::string_view piece : pieces) message.append(piece);
  return message;
}

common::Status send_token_email(const Service& service, std::string_view kind, std::string_view to,
                                std::string_view token, std::string_view support) {
  const Config& cfg = service.config();
  // This comes before any look at the address, so with mail off even a malformed recipient
  // succeeds.
  if (!mail_configured(cfg)) return {};
  // The fallback serves two cases: a policy that names no support address, and a caller that could
  // not read the policy and passes an empty one.
  if (common::trim_space(support).empty()) support = cfg.support_email;
  const common::SecretString message = token_mail_message(kind, to, token, support);
  // The password is given as a view of the secret's own bytes, so no plain string copy of it is
  // made here.
  const common::smtp::Server server{
      .host = std::string(common::trim_space(cfg.smtp_host)),
      .port = cfg.smtp_port,
      .user = common::trim_space(cfg.smtp_user),
      .password = std::string_view(reinterpret_cast<const char*>(cfg.smtp_pass.data()), cfg.smtp_pass.size()),
      .ca_pem = cfg.smtp_ca_pem};
  return common::smtp::send(server, {.from = common::trim_space(cfg.smtp_from), .to = to, .message = message.view()});
}

common::Result<EmailToken> issue_email_token(const Service& service, const User& user, std::string_view kind,
                                             common::RandomSource& random) {
  std::string secret = new_secret(random);
  const common::Time now = service.now();
  // The address is copied into the token at issue, and the mail goes to the same user.email.
  EmailToken token{.id = new_id("tok", random), .user_id = user.id, .merchant_id = user.merchant_id,
                   .email = user.email, .kind = std::string(kind), .state = "active",
                   .expires_at = now + kEmailTokenLifetime, .created_at = now,
                   .plaintext = common::SecretString(secret)};
  // The plaintext member has its copy by now, so the ordinary string is wiped; the hash below must
  // therefore come from the member.
  common::secure_zero(secret.data(), secret.size());
  if (auto stored = create_email_token(service.store(), hash_secret(token.plaintext.view()), token); !stored) {
    return common::fail(stored.error());
  }
  auto policy = get_or_create_policy(service, user.merchant_id);
  // The view points into policy, which has to stay alive until the mail has been sent. An
  // unreadable policy gives an empty view and does not stop the mail.
  const std::string_view support = policy ? std::string_view(policy->support_email) : std::string_view();
  if (auto mailed = send_token_email(service, kind, user.email, token.plaintext.view(), support); !mailed) {
    service.store().log().printf("[WARN] merchant mail: the {} token mail was not sent: {}", kind, mailed.error());
  }
  return token;
}

}  // namespace tarvel::merchant
