#pragma once
// The dashboard console: the single-page application a signed-in user gets at "/tarveladmin",
// carried inside the program (pages/console.html). The same bytes for every request.

#include <string_view>

namespace tarvel::merchant {

std::string_view render_dashboard_app();

}  // namespace tarvel::merchant
