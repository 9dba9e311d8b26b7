#pragma once
// The dashboard's login page, composed for each request from the service's settings: the sign-in
// card (brand, tagline, an optional message in an error style, the sign-in form, the support line
// and the password-reset request), the sign-up card while public registration is on, and the
// internal bootstrap card while a dashboard password is configured. Every configured text is
// HTML-escaped; the page's scripts put the answers they receive in as text.

#include <string>
#include <string_view>

#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The page with `message` shown when it is not blank. The sign-up card is titled "Create first
// owner" while the store has no user (a failure to count them counts as none), else "Create
// account". Reads the user count from the store.
std::string render_login_page(const Service& service, std::string_view message);

}  // namespace tarvel::merchant
