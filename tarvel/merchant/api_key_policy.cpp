/*
 * Answers both policy questions by walking a comma-separated list until one entry matches. The
 * public functions settle blank input first, and there they differ: a blank scope list refuses,
 * while a blank address list admits.
 */
#include "tarvel/merchant/api_key_policy.h"

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// Calls `matches` with each trimmed entry of the list until one answers true.
template <typename Matches>
bool any_entry(std::string_view entries, Matches matches) {
  for (;;) {
    const std::size_t comma = entries.find(',');
    // With no comma left, npos as the length takes the whole remainder, so the last entry is
    // tested before the loop ends.
    if (matches(common::trim_space(entries.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    entries.remove_prefix(comma + 1);
  }
}

bool entry_grants(std::string_view entry, std::string_view required) {
  if (entry == "*" || entry == required) return true;
  if (required == "transfer.quote" && (entry == "transfer.read" || entry == "transfer.write")) return true;
  if (required == "transfer.read" && entry == "transfer.write") return true;
  if (required == "webhook.read" && entry == "webhook.write") return true;
  // Only the star is cut off: "transfer.*" tests the prefix "transfer.", dot included.
  return entry.ends_with(".*") && required.starts_with(entry.substr(0, entry.size() - 1));
}

}  // namespace

bool scope_allowed(std::string_view entries, std::string_view required) {
  if (common::trim_space(required).empty()) return true;
  if (common::trim_space(entries).empty()) return false;
  return any_entry(entries, [required](std::string_view entry) { return entry_grants(entry, required); });
}

bool ip_allowed(std::string_view entries, std::string_view client) {
  if (common::trim_space(entries).empty()) return true;
  if (client.empty()) return false;
  return any_entry(entries, [client](std::string_view entry) { return entry == client; });
}

}  // namespace tarvel::merchant
