/*
 * Builds the dashboard's content policy from the configured image origin and the request's
 * transport, and sets it among the fixed headers.
 */
#include "tarvel/merchant/web/security_headers.h"

#include "common/strings.h"

namespace tarvel::merchant {

std::string dashboard_content_security_policy(const Config& config, bool secure) {
  std::string img_src = "img-src 'self' data:";
  // A blank origin adds nothing, leaving images to the page's own origin and data URLs.
  if (const std::string_view origin = common::trim_space(config.qr_image_origin); !origin.empty()) {
    img_src += ' ';
    img_src += origin;
  }
  // The page's inline scripts and styles are admitted here, and the two loopback origins are added
  // for fetches only.
  std::string policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' http://127.0.0.1:28777 http://localhost:28777; " +
      img_src + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  if (secure) policy += "; upgrade-insecure-requests";
  return policy;
}

void set_dashboard_security_headers(common::http::Headers& headers, const Config& config, bool secure) {
  // Says the same as the policy's frame-ancestors 'none', for browsers that do not read that
  // directive.
  headers.set("X-Frame-Options", "DENY");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
  headers.set("Cross-Origin-Opener-Policy", "same-origin");
  headers.set("Content-Security-Policy", dashboard_content_security_policy(config, secure));
  headers.set("X-Tarvel-Dashboard-Wallet-Hardening", "TARVEL_DASHBOARD_WALLET_HARDENING_CR5F=1");
}

}  // namespace tarvel::merchant
