// The readers of form and query text, as tables.
#include "common/form_input.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(QueryValue, FirstValuePercentDecoded) {
  EXPECT_EQ(query_value("n=5&n=6", "n"), "5");
  EXPECT_EQ(query_value("url=http%3A%2F%2F127.0.0.1%3A8%2Fg.json&x=1", "url"), "http://127.0.0.1:8/g.json");
  EXPECT_EQ(query_value("a=b+c", "a"), "b c");
  EXPECT_EQ(query_value("n", "n"), "");
  EXPECT_EQ(query_value("n=%zz&n=4", "n"), "4");
  EXPECT_EQ(query_value("n=%4&n=4", "n"), "4");
  EXPECT_EQ(query_value("%6e=7", "n"), "7");
  EXPECT_EQ(query_value("n=1;x=2&m=3", "n"), std::nullopt);
  EXPECT_EQ(query_value("", "n"), std::nullopt);
}

TEST(CompactRawTxHex, DropsPrefixAndLineBreaksButKeepsTabs) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"0x", ""},
      {"0xab cd\r\nef", "abcdef"},
      {" 0xab", "0xab"},     // the prefix counts only at the very start
      {"0Xab", "0Xab"},      // and only in lower case
      {"ab\tcd", "ab\tcd"},  // a tab stays, so the hex is bad
      {"0x0xab", "0xab"},
  };
  for (const Case& c : cases) {
    std::string text(c.in);
    EXPECT_EQ(compact_raw_tx_hex(text), c.out) << c.in;
  }
}

}  // namespace
}  // namespace common
