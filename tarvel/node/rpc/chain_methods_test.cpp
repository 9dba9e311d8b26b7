/*
 * Asks the block methods over HTTP and compares the answers as text, for an empty chain and for
 * one of three blocks. Expected values are computed from the generated blocks themselves, so a
 * change in byte order or key order shows up as a mismatch.
 */
#include "tarvel/node/rpc/chain_methods.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/node/rpc/node_test_support.h"

namespace tarvel::rpc {
namespace {

// A token server over a chain in a test directory, asked through a real HTTP client.
class ChainMethods : public ::testing::Test, protected testing::NodeHarness {
 protected:
  // The server is already running when a test stores its blocks, so the handlers must read the
  // chain at each request.
  ChainMethods() { serve(services()); }
};

const auto error = testing::rpc_error;

TEST_F(ChainMethods, AnEmptyChainHasNoTip) {
  EXPECT_EQ(ask("getblockcount", "[]"), R"("result":-1)");
  // Parameters of null are accepted like an empty array. Without a tip the hash is 32 zero bytes.
  EXPECT_EQ(ask("getbestblockhash", "null"), R"("result":")" + std::string(64, '0') + "\"");
  EXPECT_EQ(ask("getblockbyheight", "[0]"), error(-32602, "unknown height"));
}

TEST_F(ChainMethods, BlocksByHashAndHeight) {
  // Three blocks take heights 0 to 2, so the count method answers 2, the height of the tip.
  const auto blocks = factory_.chain(3);
  chain::testing::store_canonical_chain(db_, blocks);
  const std::string tip = common::to_hex(blocks[2].header.hash_le());
  const std::string raw1 = common::to_hex(blocks[1].serialize());
  const std::string hash1 = common::to_hex(blocks[1].header.hash_le());

  EXPECT_EQ(ask("getblockcount", "[]"), R"("result":2)");
  EXPECT_EQ(ask("getbestblockhash", "[]"), R"("result":")" + tip + "\"");
  // The extra 5 must be ignored.
  EXPECT_EQ(ask("getblock", R"([")" + hash1 + R"(", 5])"), R"("result":")" + raw1 + "\"");
  // Keys in ascending order.
  EXPECT_EQ(ask("getblockheader", R"([")" + hash1 + R"("])"),
            R"("result":{"header80":")" + raw1.substr(0, 160) + R"(","height":1})");
  EXPECT_EQ(ask("getblockbyheight", "[1]"), R"("result":{"hash":")" + hash1 + R"(","height":1,"raw":")" + raw1 + R"("})");

  // The cases separate a malformed hash from a well-formed one that no block has: 62 digits are
  // "bad hash", 64 times "a" is "unknown block". Height 3 is the first above the tip.
  const struct {
    std::string_view method;
    std::string params;
    std::string answer;
  } refused[] = {
      {"getblock", "[]", error(-32602, "missing params")},
      {"getblock", "{}", error(-32602, "missing params")},
      {"getblock", R"([" )" + hash1 + R"("])", error(-32602, "bad hash")},  // block hashes are not trimmed
      {"getblock", R"([")" + hash1.substr(2) + R"("])", error(-32602, "bad hash")},
      {"getblock", R"([")" + std::string(64, 'a') + R"("])", error(-32602, "unknown block")},
      {"getblockheader", R"([")" + std::string(64, 'a') + R"("])", error(-32602, "unknown block")},
      {"getblockbyheight", "[-1]", error(-32602, "missing or bad height")},
      {"getblockbyheight", "[]", error(-32602, "missing or bad height")},
      {"getblockbyheight", "[3]", error(-32602, "unknown height")},
  };
  for (const auto& c : refused) EXPECT_EQ(ask(c.method, c.params), c.answer) << c.method << " " << c.params;
}

}  // namespace
}  // namespace tarvel::rpc
