/*
 * Checks the two policy functions against tables of literal inputs and expected answers. The
 * functions are pure, so rows share no state and their order does not matter.
 */
#include "tarvel/merchant/api_key_policy.h"

#include <gtest/gtest.h>

namespace tarvel::merchant {
namespace {

TEST(APIKeyPolicy, ScopesGrantExactlyTheirTable) {
  struct Case {
    std::string_view entries;
    std::string_view required;
    bool granted;
  };
  // Several rows are mirrored to pin the direction of a grant: "transfer.write" grants
  // "transfer.read", but not the reverse. "transfers" and "transfer" are near misses of the prefix
  // "transfer.".
  const Case cases[] = {
      {"wallet.write", "wallet.read", false},  // no implication but the table's
      {"wallet.write", "wallet.write", true},
      {"transfer.write", "transfer.read", true},
      {"transfer.write", "transfer.quote", true},
      {"transfer.read", "transfer.quote", true},
      {"transfer.read", "transfer.write", false},
      {"transfer.quote", "transfer.read", false},
      {"transfer.*", "transfer.quote", true},
      {"transfer.*", "transfers", false},
      {"transfer.*", "transfer", false},
      {"webhook.write", "webhook.read", true},
      {"webhook.*", "webhook.read", true},
      {"webhook.read", "webhook.write", false},
      {"intent.write", "scanner.write", false},
      {"scanner.write", "intent.write", false},
      {" * ", "intent.write", true},
      {"wallet.read, *", "scanner.write", true},
      {"a, ,b,  wallet.read  ", "wallet.read", true},
      {"Wallet.Read", "wallet.read", false},  // case-sensitive
      {"", "wallet.read", false},
      {"  ,  ", "wallet.read", false},
      {"", " ", true},  // nothing required
      {kFirstKeyScopes, "transfer.quote", true},
      {kFirstKeyScopes, "webhook.read", true},
      {kFirstKeyScopes, "scanner.write", false},
      {kFallbackKeyScopes, "wallet.write", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure, and the quotes make blank inputs
    // visible in the message.
    EXPECT_EQ(scope_allowed(c.entries, c.required), c.granted) << "'" << c.entries << "' / '" << c.required << "'";
  }
}

TEST(APIKeyPolicy, AddressesCompareAsText) {
  struct Case {
    std::string_view entries;
    std::string_view client;
    bool admitted;
  };
  // The last rows separate a blank list from blank entries. "  " admits even an empty client
  // because the list is tested first; "," is not a blank list, and its two empty entries must not
  // match an empty client.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"203.0.113.0/24", "203.0.113.7", false},  // no networks
      {"203.0.113.0/24", "203.0.113.0/24", true},
      {"198.51.100.1, 203.0.113.7 ", "203.0.113.7", true},
      {"2001:db8::1", "2001:DB8::1", false},  // no address parsing
      {"", "203.0.113.7", true},
      {"  ", "", true},
      {"203.0.113.7,", "", false},
      {",", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip_allowed(c.entries, c.client), c.admitted) << "'" << c.entries << "' / '" << c.client << "'";
  }
}

}  // namespace
}  // namespace tarvel::merchant
