#include "tarvel/companion/json_exchange.h"

#include <gtest/gtest.h>

#include "common/strings.h"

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

// The answer that carries a new wallet's words is the same text as any answer, its words read
// from views, and is marked for the server to wipe once sent.
TEST(JsonExchange, SecretAnswersAreWrittenAsAnyAnswerAndMarkedForWiping) {
  const common::SecretString words("alpha beta gamma");
  Answer answer{{"ok", true},
                {"mnemonic", AnswerValue::nested(words.view())},
                {"mnemonic_words", AnswerValue::nested(common::fields(words.view()))},
                {"wallets", common::RawJson{std::string(300, ' ') + R"([{"label":"<till>"}])"}}};
  const auto secret = client_secret_json(200, answer);
  EXPECT_TRUE(secret.wipe_body);
  EXPECT_EQ(secret.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(secret.body,
            R"({"mnemonic":"alpha beta gamma","mnemonic_words":["alpha","beta","gamma"],"ok":true,)"
            R"("wallets":[{"label":"\u003ctill\u003e"}]})"
            "\n");
  EXPECT_EQ(secret.body, client_json(200, answer).body);
  EXPECT_FALSE(client_json(200, answer).wipe_body);
}

}  // namespace
}  // namespace tarvel::companion
