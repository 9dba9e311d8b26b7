/*
 * Hands out the embedded console page as a view, copying nothing.
 */
#include "tarvel/merchant/service/console_page.h"

#include "tarvel/merchant/pages/documents.h"

namespace tarvel::merchant {

std::string_view render_dashboard_app() { return pages::console_html; }

}  // namespace tarvel::merchant
