#include "primitives/totp.h"

#include <gtest/gtest.h>

#include <string>

namespace primitives {
namespace {

// The shared secret of both RFCs' test vectors.
const std::string kRfcKey = "12345678901234567890";

// RFC 4226 appendix D: the six-digit codes of counters 0 to 9.
TEST(Totp, HotpMatchesRfc4226) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(hotp(common::as_bytes(kRfcKey), counter), want[counter]) << "counter " << counter;
  }
}

// RFC 6238 appendix B, the HMAC-SHA-1 rows (eight digits), the last one beyond 2^32 seconds.
TEST(Totp, TotpMatchesRfc6238) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : cases) {
    EXPECT_EQ(hotp(common::as_bytes(kRfcKey), totp_step(time), 8), code) << "time " << time;
    EXPECT_TRUE(totp_matches(common::as_bytes(kRfcKey), code, time, 8)) << "time " << time;
  }
}

TEST(Totp, AcceptsOneStepEitherSideOnly) {
  const auto key = common::as_bytes(kRfcKey);
  const std::int64_t now = 1'800'000'015;
  const std::uint64_t step = totp_step(now);
  const std::pair<std::int64_t, bool> offsets[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& [offset, accepted] : offsets) {
    EXPECT_EQ(totp_matches(key, hotp(key, step + offset), now), accepted) << "offset " << offset;
  }
  EXPECT_FALSE(totp_matches(key, "", now));
  EXPECT_FALSE(totp_matches({}, hotp({}, step), now));
  EXPECT_FALSE(totp_matches(key, hotp(key, step) + "0", now));
}

}  // namespace
}  // namespace primitives
