#include "tarvel/node/rpc/method_support.h"

#include <gtest/gtest.h>

#include "tarvel/node/rpc/node_test_support.h"

namespace tarvel::rpc {
namespace {

using testing::rpc_error;

class IntegerParams : public ::testing::Test, protected testing::NodeHarness {
 protected:
  IntegerParams() { serve(services()); }
};

// A number that is not an integer in the parameter's range, or a value that is no number at all,
// is refused with the parameter's name; none is read as 0 (the genesis block, output 0) or cut to
// an integer.
TEST_F(IntegerParams, AnythingButAnIntegerInRangeIsRefusedByName) {
  const struct {
    const char* method;
    const char* params;
    const char* refusal;
  } cases[] = {
      {"getblockbyheight", "[1.5]", "missing or bad height"},
      {"getblockbyheight", R"(["5"])", "missing or bad height"},
      {"getblockbyheight", "[null]", "missing or bad height"},
      {"getblockbyheight", "[1e30]", "missing or bad height"},
      {"getblockbyheight", "[-0.5]", "missing or bad height"},
      {"getblockbyheight", "[1e2]", "missing or bad height"},
      {"getblockbyheight", "[true]", "missing or bad height"},
      {"getblockbyheight", "[9223372036854775808]", "missing or bad height"},
      {"getmuroknativepayloadbyheight", "[1.5]", "bad height"},
      {"getmuroknativepayloadbyheight", "[1e300]", "bad height"},
      {"getmuroknativepayloadbyheight", "[null]", "bad height"},
      {"getoutputbygidx", "[-1]", "bad gidx"},
      {"getoutputbygidx", "[0.5]", "bad gidx"},
      {"getoutputbygidx", R"(["0"])", "bad gidx"},
      {"getoutputbygidx", "[18446744073709551616]", "bad gidx"},
      {"getoutputsrange", "[null]", "bad start"},
      {"getoutputsrange", "[-1, 5]", "bad start"},
      {"getoutputsrange", "[0, -5]", "bad limit"},
      {"getoutputsrange", "[0, 2.5]", "bad limit"},
      {"getoutputsrange", R"([0, "5"])", "bad limit"},
      {"getdecoys", R"(["x"])", "bad count"},
      {"getdecoys", "[1.5]", "bad count"},
      {"getringmembers", "[null]", "bad count"},
      {"getdecoys", "[5, [1, -2]]", "bad excluded"},
      {"getdecoys", "[5, [1.5]]", "bad excluded"},
      {"getdecoys", R"([5, "1"])", "bad excluded"},
      {"getrandomkeys", "[2.5]", "bad n"},
      {"getrandomkeys", R"(["3"])", "bad n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.method, c.params), rpc_error(-32602, c.refusal)) << c.method << " " << c.params;
  }
  // Integers in range pass on to the method (an empty chain holds neither block nor output).
  EXPECT_EQ(ask("getblockbyheight", "[0]"), rpc_error(-32602, "unknown height"));
  EXPECT_EQ(ask("getoutputbygidx", "[18446744073709551615]"), rpc_error(-32602, "unknown gidx"));
  EXPECT_EQ(ask("getrandomkeys", "[2]"), R"("result":[])");
}

}  // namespace
}  // namespace tarvel::rpc
