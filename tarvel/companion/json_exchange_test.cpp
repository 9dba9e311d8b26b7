#include "tarvel/companion/json_exchange.h"

#include <gtest/gtest.h>

namespace tarvel::companion {
namespace {

TEST(JsonExchange, AnswersAreCompactSortedHtmlSafeAndEndInOneNewline) {
  const auto answer = client_json(201, {{"b", "<a&b> \u2028\u2029"},
                                        {"a", -1},
                                        {"B", std::uint64_t{18446744073709551615u}},
                                        {"c", common::RawJson{R"([ 1, {"x" : "<"} ])"}},
                                        {"d", false}});
  EXPECT_EQ(answer.status, 201u);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"B":18446744073709551615,"a":-1,"b":"\u003ca\u0026b\u003e \u2028\u2029","c":[1,{"x":"\u003c"}],"d":false})"
            "\n");
}

TEST(JsonExchange, SecretTextTakesStringsOnly) {
  SecretText text;
  ASSERT_TRUE(read_json(common::json_view::parse(R"("a\u0062c")").value(), text));
  EXPECT_EQ(text.view(), "abc");
  ASSERT_TRUE(read_json(common::json_view::parse("null").value(), text));
  EXPECT_EQ(text.view(), "abc");
  auto refused = read_json(common::json_view::parse("[1]").value(), text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: cannot unmarshal array into Go value of type string");
}

}  // namespace
}  // namespace tarvel::companion
