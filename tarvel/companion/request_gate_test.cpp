/*
 * Pins down the three checks of the gate with tables of accepted and refused texts: page origins,
 * Host headers and the dashboard origin setting. Each loop streams the text under test, so a
 * failure names its case. Most refused entries differ from an accepted one by a single trait, such
 * as a trailing slash, a capital letter or a longer host name.
 */
#include "tarvel/companion/request_gate.h"

#include <gtest/gtest.h>

namespace tarvel::companion {
namespace {

constexpr std::string_view kDashboard = "https://wallet.example";

TEST(RequestGate, AdmitsLoopbackOriginsWithOrWithoutAPortAndTheDashboardExactly) {
  // The refused entries cover both ways of matching: a loopback prefix followed by something other
  // than a port, and a near miss of the dashboard origin. ":443" is refused on the dashboard
  // although it is the default https port, because the comparison is of text, not of meaning.
  const struct {
    std::string_view origin;
    bool admitted;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"http://localhost", true},
      {"http://localhost:1", true},
      {"http://localhost:99999", true},  // five digits, whatever their value
      {"https://wallet.example", true},
      {"http://localhost:123456", false},
      {"http://localhost:8a", false},
      {"http://localhost:", false},
      {"http://localhost.example", false},
      {"http://localhost.example:5173", false},
      {"http://127.0.0.1.nip.example", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1", false},
      {"https://localhost:5173", false},
      {"http://127.0.0.2:8000", false},
      {"http://[::1]:5173", false},
      {"http://LOCALHOST", false},
      {"null", false},
      {"", false},
      {"https://wallet.example:443", false},
      {"http://wallet.example", false},
      {"https://wallet.example.evil", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_admitted(c.origin, kDashboard), c.admitted) << c.origin;
  }
  // With no dashboard set, its origin is foreign, and an empty origin must not count as equal to
  // the empty setting.
  EXPECT_FALSE(origin_admitted("https://wallet.example", ""));
  EXPECT_FALSE(origin_admitted("", ""));
}

TEST(RequestGate, AdmitsOnlyHostsThatNameThisMachine) {
  for (const std::string_view host : {"127.0.0.1:28777", "127.0.0.1", "localhost", "localhost:28777", "[::1]:28777",
                                      "127.9.8.7:80"}) {
    EXPECT_TRUE(host_admitted(host)) << host;
  }
  for (const std::string_view host : {"evil.example", "evil.example:28777", "localhost.evil.example", "", ":28777",
                                      "0.0.0.0:28777", "192.168.1.20:28777", "LOCALHOST"}) {
    EXPECT_FALSE(host_admitted(host)) << host;
  }
}

TEST(RequestGate, TheDashboardOriginSettingIsAnHttpsOriginOrNothing) {
  for (const std::string_view origin : {"", "https://wallet.example", "https://a-b.example.org:8443", "https://10.0.0.1"}) {
    EXPECT_TRUE(check_dashboard_origin(origin)) << origin;
  }
  for (const std::string_view origin : {"http://wallet.example", "https://", "https://wallet.example/", "https://Wallet.example",
                                        "https://wallet.example:", "https://wallet.example:123456", "https://u@wallet.example",
                                        "wallet.example", "https://wallet.example "}) {
    auto checked = check_dashboard_origin(origin);
    // Has to be an ASSERT, since the next line reads the error, which exists only on a refusal.
    ASSERT_FALSE(checked) << origin;
    EXPECT_TRUE(checked.error().message().starts_with("dashboard origin must be an https origin")) << origin;
  }
}

}  // namespace
}  // namespace tarvel::companion
