/*
 * Adds a time-based one-time code to a vault, in two steps. The enroll route makes a secret, seals
 * it into the vault file with the factor switched off, and answers with the link and its QR
 * picture; the verify route switches the factor on once a code made from that secret is shown.
 * Both act on the active vault and hold a VaultFileLock from load to save. check_second_factor is
 * the test for other operations and passes while the factor is off.
 */
#include "tarvel/companion/second_factor.h"

#include <fmt/format.h>

#include "common/base32.h"
#include "common/random.h"
#include "common/strings.h"
#include "primitives/totp.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/qr_code.h"
#include "tarvel/companion/vault_crypto.h"
#include "tarvel/companion/vault_store.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

constexpr std::string_view kRouteMarker = "TARVEL_CR5T19_LOCAL_VAULT_2FA=1";
// 20 bytes are 160 bits, which make exactly 32 base32 characters of 5 bits each, so no padding
// arises.
constexpr std::size_t kSecretBytes = 20;
constexpr std::size_t kCodeBytes = 6;

struct CodeRequest {
  std::string code;
};
common::Status read_json(json_view::Value value, CodeRequest& out) {
  return json_view::Fields::of(value, "vault2FAVerifyRequest").field("code", out.code).finish();
}

// The enrolment link, which carries the secret, built in wiped memory.
common::SecretString otpauth_uri(std::string_view email, std::string_view secret) {
  // The e-mail is the path's label: what a URI path may not hold is escaped, "@" kept.
  std::string label;
  for (const char c : email) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    // Escapes byte by byte: a space becomes "%20" and a two-byte UTF-8 letter two escapes. The
    // cast matters where char is signed, since a negative value would be printed with a minus
    // sign.
    label += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  constexpr std::string_view kScheme = "otpauth://totp/Tarvel:";
  constexpr std::string_view kSecretKey = "?secret=";
  constexpr std::string_view kParameters = "&issuer=Tarvel&algorithm=SHA1&digits=6&period=30";
  common::SecretString uri;
  // The full length is reserved first, so that appending the secret need not grow the buffer and
  // leave an earlier copy behind.
  uri.reserve(kScheme.size() + label.size() + kSecretKey.size() + secret.size() + kParameters.size());
  for (const std::string_view part : {kScheme, std::string_view(label), kSecretKey, secret, kParameters}) {
    uri.append(part);
  }
  return uri;
}

// A new second-factor secret in base32, in wiped memory.
common::SecretString new_totp_secret() {
  common::SecretBytes raw(kSecretBytes);
  common::os_random().fill(raw.span());
  // The encoder returns an ordinary string, so it is copied into the wiped type and then zeroed by
  // hand.
  std::string encoded = common::Base32::raw_standard().encode(raw.span());
  common::SecretString secret(encoded);
  common::secure_zero(encoded.data(), encoded.size());
  return secret;
}

std::string locked_message() { return std::string(kVaultLockedError.text()); }

}  // namespace

// Surrounding space and lower-case letters in the secret are tolerated, and space around the code
// as well. A secret that does not decode, or decodes to nothing, matches no code.
bool vault_code_matches(std::string_view secret, std::string_view code, std::int64_t unix_seconds) {
  std::string upper(common::trim_space(secret));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto key = common::Base32::raw_standard().decode(upper);
  common::secure_zero(upper.data(), upper.size());
  if (!key || key->empty()) return false;
  const common::SecretBytes wiped(*key);
  // The plain buffer is zeroed before the comparison, which reads the copy in wiped memory.
  common::secure_zero(key->data(), key->size());
  return primitives::totp_matches(wiped.span(), common::trim_space(code), unix_seconds);
}

common::Status check_second_factor(const VaultFile& vault, const common::SecretBytes& key, std::string_view code,
                                   const common::Clock& clock) {
  if (!vault.totp_enabled) return {};
  auto secret = open_totp_secret(vault, &key);
  // An unreadable secret, a missing one and a wrong code all give the same error, so an enabled
  // factor with no usable secret refuses instead of letting the caller through. The order matters:
  // each test makes the next dereference valid.
  if (!secret || !*secret || !vault_code_matches((*secret)->view(), code, clock.now().unix_seconds())) {
    return common::fail(kInvalidTotpCodeError);
  }
  return {};
}

http::Response vault_2fa_enroll_route(ClientScannerServer& server, http::Exchange& exchange) {
  const std::string email = read_active_vault();
  if (email.empty()) return client_error(404, "no active vault; register or login first");
  // Taken before the load and held until the route returns, so the file that is changed and saved
  // is the one that was read.
  const VaultFileLock lock;
  auto vault = load_vault(email);
  if (!vault) return client_error(404, vault.error().message());
  // The new secret is sealed with this key, so a vault that is still locked cannot be enrolled.
  const auto key = server.unlocked_vault_key(vault->email);
  if (!key) return client_error(401, locked_message());
  if (vault->totp_enabled) {
    // Replacing an enabled factor takes a code of it, so a page left open cannot switch it.
    CodeRequest request;
    if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
    if (!check_second_factor(*vault, *key, request.code, server.clock())) return client_error(401, kInvalidTotpCodeError.text());
  }
  const common::SecretString secret = new_totp_secret();
  seal_totp_secret(*vault, *key, secret.view());
  // The factor stays off until vault_2fa_verify_route sees a code of the new secret; a user who
  // never scanned the picture is not asked for codes they cannot make.
  vault->totp_enabled = false;
  if (auto saved = save_vault(*vault, server.clock()); !saved) return client_error(500, saved.error().message());

  // The link and its picture reach the answer as views, so the only other copy is the wiped body.
  const common::SecretString uri = otpauth_uri(email, secret.view());
  Answer answer{
      {"ok", true},
      {"otpauth_uri", AnswerValue::nested(uri.view())},
      {"secret_preview", fmt::format("{}...", secret.view().substr(0, 4))},
      {"marker", kRouteMarker},
      {"local_qr_svg_marker", "TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1"},
      {"dashboard_server_receives_totp_secret", false},
      {"note", "TOTP secret and QR are generated by the local loopback companion; dashboard server receives nothing"}};
  // A failed drawing does not fail the enrolment: the secret is already saved and the link is in
  // the answer, so the page gets "qr_error" in place of "qr_svg".
  auto svg = qr_code_svg(uri.view());
  answer.insert_or_assign("qr_available", svg.has_value());
  if (svg) {
    answer.insert_or_assign("qr_svg", AnswerValue::nested(std::string_view(*svg)));
  } else {
    answer.insert_or_assign("qr_error", svg.error().message());
  }
  http::Response response = client_secret_json(200, answer);
  // Only now may the picture be zeroed, since the answer viewed it until the response was encoded.
  // It holds the secret just as the link does.
  if (svg) common::secure_zero(svg->data(), svg->size());
  return response;
}

http::Response vault_2fa_verify_route(ClientScannerServer& server, http::Exchange& exchange) {
  CodeRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  const std::string_view code = common::trim_space(request.code);
  // Checks the length alone, after trimming: " 123456 " passes and "12345" is refused before any
  // vault is read.
  if (code.size() != kCodeBytes) return client_error(400, "expected 6 digit TOTP code");
  const std::string email = read_active_vault();
  if (email.empty()) return client_error(404, "no active vault");
  const VaultFileLock lock;
  auto vault = load_vault(email);
  if (!vault) return client_error(404, vault.error().message());
  const auto key = server.unlocked_vault_key(vault->email);
  // The vault may still be locked here, in which case a null key is passed and open_totp_secret
  // decides whether the secret can be had.
  auto secret = open_totp_secret(*vault, key ? &*key : nullptr);
  if (!secret) return client_error(401, secret.error().message());
  // The secret opened without error but there is none, which is a request out of order (400), not
  // a failed unlock (401).
  if (!*secret) return client_error(400, "2FA enrollment has not been started");
  if (!vault_code_matches((*secret)->view(), code, server.clock().now().unix_seconds())) {
    return client_error(401, kInvalidTotpCodeError.text());
  }
  vault->totp_enabled = true;
  // When the key is at hand and totp_secret_b32 still holds text, the secret is sealed again
  // before the save below writes the vault.
  if (key && !vault->totp_secret_b32.empty()) seal_totp_secret(*vault, *key, (*secret)->view());
  if (auto saved = save_vault(*vault, server.clock()); !saved) return client_error(500, saved.error().message());
  return client_json(200, {{"ok", true}, {"totp_enabled", true}, {"marker", kRouteMarker}});
}

}  // namespace tarvel::companion
