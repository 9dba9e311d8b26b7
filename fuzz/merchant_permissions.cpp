// A dashboard user's extra permissions, read from its JSON text: a list that decodes writes back
// to JSON that decodes to the same list; every entry grants itself; and a user holds a permission
// exactly when one entry of its role or of its list grants it.

#include <algorithm>

#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/accounts/permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  tarvel::fuzz::FuzzInput input(data, size);
  constexpr std::string_view kRoles[] = {"owner", "admin", "operator", "finance", "security", "viewer", "auditor"};
  const std::string_view role = kRoles[input.u8() % std::size(kRoles)];
  const std::string permission(tarvel::fuzz::FuzzInput::text(input.short_part()));
  const std::string_view json = tarvel::fuzz::FuzzInput::text(input.rest());

  const std::vector<std::string> decoded = decode_permissions(json);
  if (!decoded.empty()) {
    const auto written = common::to_json(decoded);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(decode_permissions(*written) == decoded);
  }
  for (const std::string& entry : decoded) FUZZ_CHECK(permission_entry_grants(entry, entry));

  const User user{.role = std::string(role), .permissions_json = std::string(json)};
  const auto grants = [&permission](std::string_view entry) { return permission_entry_grants(entry, permission); };
  const bool expected = std::ranges::any_of(role_permissions(role), grants) || std::ranges::any_of(decoded, grants);
  FUZZ_CHECK(has_permission(&user, permission) == expected);
  return 0;
}
