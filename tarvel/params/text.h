#pragma once
// Small text helpers with Go semantics for the parameter module: white-space trimming, ASCII
// lower-casing and %q quoting.

#include <string>
#include <string_view>

namespace tarvel::params {

// Strips leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_space(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// Double-quoted with Go's escapes: \a \b \f \n \r \t \v \\ \", other control bytes and bytes of
// invalid UTF-8 as \xNN, DEL as \x7f; valid multi-byte UTF-8 is kept as it is.
std::string quote(std::string_view text);

}  // namespace tarvel::params
