/*
 * Maps the service's settings to the texts and shown sections of the login document, then lets
 * render_page compose it. Sections depend on configuration and, for the sign-up card, on the
 * store's user count.
 */
#include "tarvel/merchant/web/login_page.h"

#include "common/strings.h"
#include "tarvel/merchant/pages/documents.h"
#include "tarvel/merchant/store/users.h"
#include "tarvel/merchant/web/page_template.h"

namespace tarvel::merchant {

std::string render_login_page(const Service& service, std::string_view message) {
  const Config& config = service.config();
  PageValues values;
  const auto text = [&values](std::string_view name, std::string_view value) {
    // Each text that is not blank after trimming also shows a section of its own name, so the
    // document can wrap a value and drop it when empty.
    values.texts.emplace(name, std::string(common::trim_space(value)));
    if (!values.texts.find(name)->second.empty()) values.shown.emplace(name);
  };
  text("brand", config.brand_name.empty() ? kDefaultBrandName : config.brand_name);
  text("tagline", config.brand_tagline.empty() ? kDefaultBrandTagline : config.brand_tagline);
  text("message", message);
  text("support_email", config.support_email);
  if (values.shown.contains("support_email")) values.shown.emplace("support");
  text("logo_url", config.logo_url);
  if (values.shown.contains("logo_url")) values.shown.emplace("logo");

  if (config.public_registration) {
    const auto users = user_count(service.store());
    // A failed count must be tested first, since dereferencing it would be invalid.
    const bool first_owner = !users || *users == 0;
    values.shown.emplace("signup");
    values.shown.emplace(first_owner ? "first_owner" : "more_owners");
    text("signup_title", first_owner ? "Create first owner" : "Create account");
  }
  const common::SecretBytes& password = config.dashboard_password;
  // A password of spaces alone counts as none. Only the section's flag reaches the page values,
  // not the password.
  if (!common::trim_space(std::string_view(reinterpret_cast<const char*>(password.data()), password.size())).empty()) {
    values.shown.emplace("bootstrap");
  }
  return render_page(pages::login_html, values);
}

}  // namespace tarvel::merchant
