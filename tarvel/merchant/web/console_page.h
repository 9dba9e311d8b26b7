#pragma once
// The dashboard console: the single-page application a signed-in user gets at "/tarveladmin",
// carried inside the program (pages/console.html), with the Security Center
// (pages/security_center.html) added to it. The same bytes for every request.
//
// Thread-safe: the page is composed once, on first use.

#include <string>
#include <string_view>

namespace tarvel::merchant {

// `document` with every "/dashboard/" written as "/tarveladmin/", and `security_center` inserted
// once, right before the first "</body>" (at the end when there is none).
std::string compose_dashboard_app(std::string_view document, std::string_view security_center);

// The console as served: compose_dashboard_app of the two embedded documents.
std::string_view render_dashboard_app();

}  // namespace tarvel::merchant
