#pragma once
// What a dashboard user may do: the fixed table of roles and their permissions, plus the extra
// permissions a user record carries as a JSON array. Pure functions over constant data; any number
// of request tasks may call them at once.
//
// An entry grants a permission when it is "*", when it equals the permission, or when it is longer
// than one character, ends in ".*" and the permission begins with the entry less its "*" (so
// "transfer.*" grants "transfer.quote" but neither "transfers" nor "transfer").

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"

namespace tarvel::merchant {

// The permissions of a role of the table ("owner", "admin", "operator", "finance", "security",
// "viewer"); none for any other text.
std::span<const std::string_view> role_permissions(std::string_view role);

// The extra permissions of a user record: the text read as a JSON array of strings. A blank text,
// or one that is not such an array, gives none (no error).
std::vector<std::string> decode_permissions(std::string_view permissions_json);

// Whether `entry` grants `permission`.
bool permission_entry_grants(std::string_view entry, std::string_view permission);

// Whether the user's role or its extra permissions grant `permission`; no user holds nothing.
bool has_permission(const User* user, std::string_view permission);

// Whether `role` is a role of the table.
bool is_role(std::string_view role);

// What a user may hand on: only what it holds itself. Each entry is taken as a permission the
// holder must have, so "*" and "x.*" need an entry that grants them whole; blank entries ask for
// nothing.
// Whether `holder` holds every permission of `user`'s role and of its extra permissions (to
// create such a user, or to lock or unlock it).
bool holds_all_of_user(const User& holder, const User& user);
// Whether `holder` holds every entry of the comma-separated scopes (to create a key with them, or
// to rotate a key that has them).
bool holds_all_scopes(const User& holder, std::string_view scopes_csv);

}  // namespace tarvel::merchant
