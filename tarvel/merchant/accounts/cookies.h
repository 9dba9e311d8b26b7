#pragma once
// Reading the cookies a browser sends. Every "Cookie" header line is read in order; each is split
// at ";" into "name=value" pairs, blanks around them dropped. A pair whose name is not an HTTP
// token or whose value holds a byte outside the cookie value set (printable ASCII but '"', ';' and
// '\') is skipped; one pair of double quotes around a value is removed.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"

namespace tarvel::merchant {

// The value of the first well-formed cookie named exactly `name`, or nothing.
std::optional<std::string> first_cookie(const common::http::Headers& headers, std::string_view name);

}  // namespace tarvel::merchant
