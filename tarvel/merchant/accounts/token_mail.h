#pragma once
// Single-use e-mail tokens (address verification and password reset) and the mail that carries
// them. A token is valid for 30 minutes and only once (store/email_tokens.h); issuing one does not
// depend on the mail: a mail that cannot be sent leaves the token valid and is reported by one
// [WARN] line that names the kind and the error, never the token.

#include <string_view>

#include "common/duration.h"
#include "common/random.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::merchant {

inline constexpr std::string_view kVerifyEmailToken = "verify_email";
inline constexpr std::string_view kPasswordResetToken = "password_reset";
inline constexpr common::Duration kEmailTokenLifetime = std::chrono::minutes(30);

// Whether token mails go out: a mail server and a sender are configured (neither blank).
bool mail_configured(const Config& config);

// Whether the development switch DEV_RETURN_EMAIL_TOKENS is on: trimmed and lower-cased, "1",
// "true" or "yes". The web API then adds issued tokens, plain text included, to its answers.
bool dev_return_email_tokens(const params::EnvLookup& env);

// The subject of a token mail: "Verify your Tarvel email", "Reset your Tarvel password", or
// "Tarvel security token" for any other kind.
std::string_view token_mail_subject(std::string_view kind);

// The message bytes: "To: <to>", "Subject: <subject>", an empty line, then "Your <kind> token is:
// <token>\n\nIf you did not request this, contact <support>.", each line ended by CRLF as written
// here (the body's own line feeds stay bare). No other header.
common::SecretString token_mail_message(std::string_view kind, std::string_view to, std::string_view token,
                                        std::string_view support);

// Mails the token to `to` from the configured sender, naming `support` (the configured support
// address when blank) as the contact; sends nothing and succeeds when mail is not configured.
// Errors: the mail sender's (common/smtp_client.h).
[[nodiscard]] common::Status send_token_email(const Service& service, std::string_view kind, std::string_view to,
                                              std::string_view token, std::string_view support);

// Issues a token of `kind` for the user: 48 hex digits ("tok" id), active, expiring after
// kEmailTokenLifetime, stored under its hash; then mails it with the support address of the
// merchant's policy (none when the policy cannot be read). A store failure is returned and nothing
// is mailed; a mail failure is logged and the token returned all the same, with its plaintext.
[[nodiscard]] common::Result<EmailToken> issue_email_token(const Service& service, const User& user,
                                                           std::string_view kind,
                                                           common::RandomSource& random = common::os_random());

}  // namespace tarvel::merchant
