/*
 * Composes the dashboard page from two embedded documents and keeps the result for later calls.
 */
#include "tarvel/merchant/web/console_page.h"

#include "tarvel/merchant/pages/documents.h"

namespace tarvel::merchant {

std::string compose_dashboard_app(std::string_view document, std::string_view security_center) {
  std::string page;
  page.reserve(document.size() + security_center.size());
  constexpr std::string_view kOldBase = "/dashboard/";
  constexpr std::string_view kNewBase = "/tarveladmin/";
  for (std::size_t at = 0;;) {
    const std::size_t found = document.find(kOldBase, at);
    if (found == std::string_view::npos) {
      page.append(document.substr(at));
      break;
    }
    page.append(document.substr(at, found - at)).append(kNewBase);
    // Resumes after the match in the source, so replaced text is not scanned again.
    at = found + kOldBase.size();
  }
  constexpr std::string_view kBodyEnd = "</body>";
  // Searched in the rewritten page, since each replacement shifts later offsets by two characters
  // (11 become 13).
  const std::size_t body_end = page.find(kBodyEnd);
  page.insert(body_end == std::string::npos ? page.size() : body_end, security_center);
  return page;
}

std::string_view render_dashboard_app() {
  // The static string outlives the call, so the returned view stays valid.
  static const std::string page = compose_dashboard_app(pages::console_html, pages::security_center_html);
  return page;
}

}  // namespace tarvel::merchant
