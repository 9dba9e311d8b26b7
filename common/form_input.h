#pragma once
// What web forms and query strings hand a service: the first value of a query parameter, and raw
// transaction hex as the submit forms clean it. Pure functions over outside text, fuzzed without a
// server.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// The first value of `name` in a raw query string ("n=5&url=x"), percent-decoded ('+' is a space);
// nullopt when absent. A pair holding ';' or a broken escape counts as absent, as Go's url.ParseQuery
// skips them, so a later pair of the same name may still answer.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Raw transaction hex as the submit forms clean it: a leading lower-case "0x" dropped, then every
// line feed, carriage return and space removed (tabs stay and make the hex bad). Compacts `text` in
// place into its front (the writes never overtake the reads) and returns that kept front part.
std::string_view compact_raw_tx_hex(std::span<char> text);

}  // namespace common
