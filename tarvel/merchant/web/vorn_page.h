#pragma once
// The Vorn chain page: one fixed HTML document with its own styles and script (it loads nothing
// from elsewhere), whose title, the line above its heading and its support contact come from the
// configuration, HTML-escaped. A blank brand name or tagline shows the built-in one; a blank
// support address shows none. The page reads the summary, node list and download manifest of
// the service and inserts what they say as text only.

#include <string>
#include <string_view>

#include "tarvel/merchant/service/config.h"

namespace tarvel::merchant {

std::string render_vorn_chain_page(const Config& config);

}  // namespace tarvel::merchant
