/*
 * Answers permission questions by matching entries against a permission name. The entries come
 * from two places, the constant role table and the JSON text on the user record, and
 * has_permission tries them in that order. The functions about handing on rights put each entry of
 * the other user or key through that same check, so a change to the matching rule changes both
 * what a user may do and what it may give away.
 */
#include "tarvel/merchant/accounts/permissions.h"

#include <algorithm>
#include <array>
#include <ranges>

#include <boost/json/parse.hpp>

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

using namespace std::string_view_literals;

constexpr std::array kOwner = {"*"sv};
// Lacks "security.write", which the security role has, so an admin without extra permissions
// cannot create or lock a security user: holds_all_of_user fails on that entry.
constexpr std::array kAdmin = {"wallet.read"sv,    "wallet.write"sv,      "transfer.read"sv, "transfer.quote"sv,
                               "transfer.approve"sv, "transfer.write"sv,  "intent.write"sv,  "webhook.read"sv,
                               "webhook.write"sv,  "beneficiary.write"sv, "security.read"sv, "user.manage"sv,
                               "apikey.manage"sv,  "audit.read"sv};
constexpr std::array kOperator = {"wallet.read"sv,    "transfer.read"sv,  "transfer.quote"sv,
                                  "transfer.approve"sv, "transfer.write"sv, "intent.write"sv,
                                  "webhook.read"sv,   "webhook.write"sv,  "beneficiary.write"sv,
                                  "audit.read"sv};
constexpr std::array kFinance = {"wallet.read"sv,    "transfer.read"sv,  "transfer.quote"sv, "transfer.approve"sv,
                                 "transfer.write"sv, "intent.write"sv,   "audit.read"sv};
constexpr std::array kSecurity = {"wallet.read"sv, "security.read"sv, "security.write"sv,
                                  "user.manage"sv, "apikey.manage"sv, "audit.read"sv};
constexpr std::array kViewer = {"wallet.read"sv, "audit.read"sv};

struct Role {
  std::string_view name;
  // Only a view; the arrays above are constants at namespace scope, so spans returned to callers
  // stay valid.
  std::span<const std::string_view> permissions;
};

// Keep the count equal to the rows: with fewer rows the spare element would have an empty name,
// and is_role would accept an empty text.
constexpr std::array<Role, 6> kRoles = {{
    {"owner", kOwner},
    {"admin", kAdmin},
    {"operator", kOperator},
    {"finance", kFinance},
    {"security", kSecurity},
    {"viewer", kViewer},
}};

}  // namespace

std::span<const std::string_view> role_permissions(std::string_view role) {
  for (const Role& r : kRoles) {
    if (r.name == role) return r.permissions;
  }
  return {};
}

std::vector<std::string> decode_permissions(std::string_view permissions_json) {
  if (common::trim_space(permissions_json).empty()) return {};
  // With an error code, malformed text is reported here instead of thrown.
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(permissions_json, error);
  if (error || !parsed.is_array()) return {};
  std::vector<std::string> permissions;
  for (const boost::json::value& entry : parsed.get_array()) {
    // One entry of another type discards those already read: ["a", 1] gives nothing, not "a".
    if (!entry.is_string()) return {};
    permissions.emplace_back(entry.get_string());
  }
  return permissions;
}

bool permission_entry_grants(std::string_view entry, std::string_view permission) {
  if (entry == "*" || entry == permission) return true;
  // Dropping only the star keeps the dot in the prefix: "transfer.*" becomes "transfer.", which
  // "transfers" does not begin with.
  return entry.size() > 1 && entry.ends_with(".*") && permission.starts_with(entry.substr(0, entry.size() - 1));
}

bool has_permission(const User* user, std::string_view permission) {
  if (user == nullptr) return false;
  for (const std::string_view entry : role_permissions(user->role)) {
    if (permission_entry_grants(entry, permission)) return true;
  }
  // The JSON is parsed anew on each call, but only when the role has not already granted the
  // permission.
  for (const std::string& entry : decode_permissions(user->permissions_json)) {
    if (permission_entry_grants(entry, permission)) return true;
  }
  return false;
}

bool is_role(std::string_view role) {
  return std::ranges::any_of(kRoles, [role](const Role& r) { return r.name == role; });
}

bool holds_all_of_user(const User& holder, const User& user) {
  // An entry is matched as literal text: a holder of "transfer.*" may pass on "transfer.quote",
  // but holding each transfer permission singly does not cover "transfer.*".
  const auto held = [&holder](std::string_view entry) {
    return common::trim_space(entry).empty() || has_permission(&holder, entry);
  };
  return std::ranges::all_of(role_permissions(user.role), held) &&
         std::ranges::all_of(decode_permissions(user.permissions_json), held);
}

bool holds_all_scopes(const User& holder, std::string_view scopes_csv) {
  // Blank pieces are skipped, so "a,,b" asks for two entries and an empty list is held by anyone.
  for (const auto part : std::views::split(scopes_csv, ',')) {
    const std::string_view entry = common::trim_space(std::string_view(part.begin(), part.end()));
    if (!entry.empty() && !has_permission(&holder, entry)) return false;
  }
  return true;
}

}  // namespace tarvel::merchant
