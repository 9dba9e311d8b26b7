#include "tarvel/merchant/accounts/cookies.h"

#include <gtest/gtest.h>

namespace tarvel::merchant {
namespace {

TEST(Cookies, TheFirstWellFormedCookieOfTheNameCounts) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"s=abc"}, "abc"},
      {{"  a=1 ;  s=abc ; s=def"}, "abc"},
      {{"a=1", "s=second-line"}, "second-line"},
      {{"s=\"quoted\""}, "quoted"},
      {{"s=\""}, std::nullopt},           // a lone quote may not appear
      {{"s=a\\b; s=ok"}, "ok"},           // a backslash makes the first one malformed
      {{"s=a,b"}, "a,b"},
      {{"s= lead"}, " lead"},             // a value keeps its inner blanks
      {{"s"}, ""},                        // no "=": an empty value
      {{"S=upper"}, std::nullopt},        // names compare with case
      {{"s x=1; s=2"}, "2"},
      {{"s(=1; s=2"}, "2"},
      {{";;; s=3 ;"}, "3"},
      {{"t=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    common::http::Headers headers;
    for (const std::string& line : c.lines) headers.add("Cookie", line);
    EXPECT_EQ(first_cookie(headers, "s"), c.value) << (c.lines.empty() ? "(none)" : c.lines[0]);
  }
}

}  // namespace
}  // namespace tarvel::merchant
