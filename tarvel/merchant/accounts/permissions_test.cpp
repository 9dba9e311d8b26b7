/*
 * Pins the role table, the JSON decoding and the wildcard rule, each as a table of inputs and
 * expected answers. The first test goes through has_permission, where role and extra permissions
 * combine; the other two call the decoder and the matcher alone, so a failure there points to one
 * step.
 */
#include "tarvel/merchant/accounts/permissions.h"

#include <gmock/gmock.h>

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Permissions, RoleTable) {
  // The sizes catch an entry added or dropped by accident; a deliberate change to a role must
  // update them.
  EXPECT_EQ(role_permissions("admin").size(), 14u);
  EXPECT_EQ(role_permissions("operator").size(), 10u);
  EXPECT_EQ(role_permissions("finance").size(), 7u);
  EXPECT_EQ(role_permissions("security").size(), 6u);
  EXPECT_THAT(role_permissions("viewer"), ElementsAre("wallet.read", "audit.read"));
  EXPECT_THAT(role_permissions("owner"), ElementsAre("*"));
  // Role names are compared with case, so this is an unknown role and gets nothing.
  EXPECT_THAT(role_permissions("Owner"), IsEmpty());

  struct Case {
    std::string_view role, permissions_json, permission;
    bool held;
  };
  // "auditor" is not in the table, so it holds only what its JSON gives. The entry "*.*" shortens
  // to the literal prefix "*.", so it is no second way to write "*".
  const Case cases[] = {
      {"admin", "", "security.write", false},
      {"admin", "", "apikey.manage", true},
      {"security", "", "security.write", true},
      {"owner", "", "not.in.any.table", true},
      {"finance", "", "webhook.read", false},
      {"operator", "", "beneficiary.write", true},
      {"auditor", "", "wallet.read", false},
      {"auditor", R"(["wallet.read"])", "wallet.read", true},
      {"viewer", R"(["transfer.*"])", "transfer.write", true},
      {"viewer", R"(["transfer.*"])", "transfers", false},
      {"viewer", R"(["transfer.*"])", "transfer", false},
      {"viewer", R"(["transfer.*")", "transfer.write", false},  // unreadable: the role's only
      {"viewer", R"(["transfer.*")", "wallet.read", true},
      {"viewer", R"(["*"])", "anything", true},
      {"viewer", R"(["."])", ".", true},
      {"viewer", R"(["*.*"])", "transfer.write", false},
  };
  for (const Case& c : cases) {
    // Only these two fields matter to the check; the rest keep their defaults.
    const User user{.role = std::string(c.role), .permissions_json = std::string(c.permissions_json)};
    EXPECT_EQ(has_permission(&user, c.permission), c.held)
        << c.role << " " << c.permissions_json << " " << c.permission;
  }
  EXPECT_FALSE(has_permission(nullptr, "wallet.read"));
}

TEST(Permissions, DecodingReadsOnlyArraysOfStrings) {
  EXPECT_THAT(decode_permissions(R"( ["a.read", "b.*"] )"), ElementsAre("a.read", "b.*"));
  // The escape stands for "a", so entries are compared after JSON decoding, not as raw text.
  EXPECT_THAT(decode_permissions(R"(["\u0061"])"), ElementsAre("a"));
  // Covers blank text, valid JSON of the wrong shape, an array with a number in it, a missing
  // bracket and text after the array.
  for (const std::string_view text : {"", "  ", "null", "{}", R"("a")", R"(["a", 1])", R"(["a")", "[] x"}) {
    EXPECT_THAT(decode_permissions(text), IsEmpty()) << text;
  }
}

TEST(Permissions, WildcardEntriesNeedAPrefixAndADot) {
  // "transfer.*" covers "transfer." with nothing after the dot, and ".*" covers names that begin
  // with a dot. "transfer*" has no dot before its star, so it equals only itself.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"transfer.*", "transfer.quote", true}, {"transfer.*", "transfer.", true}, {"transfer.*", "transfers", false},
      {".*", ".x", true},                     {"*", "", true},                   {"transfer", "transfer", true},
      {"transfer*", "transfers", false},
  };
  for (const auto& [entry, permission, grants] : cases) {
    EXPECT_EQ(permission_entry_grants(entry, permission), grants) << entry << " " << permission;
  }
}

}  // namespace
}  // namespace tarvel::merchant
