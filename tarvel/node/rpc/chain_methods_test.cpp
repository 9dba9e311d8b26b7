#include "tarvel/node/rpc/chain_methods.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/http_client.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::rpc {
namespace {

// A token server over a chain in a test directory, asked through a real HTTP client.
class ChainMethods : public ::testing::Test {
 protected:
  ChainMethods() : factory_(chain::testing::easy_params()) {
    auto opened = chain::Chain::open(db_, factory_.params());
    EXPECT_TRUE(opened) << opened.error().message();
    chain_ = std::move(*opened);
    MethodTable methods;
    add_chain_block_methods(methods, *chain_);
    server_ = std::make_unique<Server>(ServerConfig{.addr = "127.0.0.1:0", .token = "tok"}, std::move(methods));
    EXPECT_TRUE(server_->start());
  }

  // The answer's text after the id, without the closing brace and newline.
  std::string ask(std::string_view method, std::string_view params) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
                             std::string(params) + "}";
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    common::http::ClientRequest request{.method = common::http::Method::post, .url = url, .body = body};
    request.headers.add("Authorization", "Bearer tok");
    auto response = client_.send(request);
    EXPECT_TRUE(response) << response.error().message();
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,)";
    if (!response || !response->body.starts_with(prefix) || !response->body.ends_with("}\n")) return "<bad answer>";
    return response->body.substr(prefix.size(), response->body.size() - prefix.size() - 2);
  }

  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  chain::testing::BlockFactory factory_;
  std::unique_ptr<chain::Chain> chain_;
  std::unique_ptr<Server> server_;
  common::http::Client client_;
};

std::string error(std::int64_t code, std::string_view message) {
  return R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("})";
}

TEST_F(ChainMethods, AnEmptyChainHasNoTip) {
  EXPECT_EQ(ask("getblockcount", "[]"), R"("result":-1)");
  EXPECT_EQ(ask("getbestblockhash", "null"), R"("result":")" + std::string(64, '0') + "\"");
  EXPECT_EQ(ask("getblockbyheight", "[0]"), error(-32602, "unknown height"));
}

TEST_F(ChainMethods, BlocksByHashAndHeight) {
  const auto blocks = factory_.chain(3);
  chain::testing::store_canonical_chain(db_, blocks);
  const std::string tip = common::to_hex(blocks[2].header.hash_le());
  const std::string raw1 = common::to_hex(blocks[1].serialize());
  const std::string hash1 = common::to_hex(blocks[1].header.hash_le());

  EXPECT_EQ(ask("getblockcount", "[]"), R"("result":2)");
  EXPECT_EQ(ask("getbestblockhash", "[]"), R"("result":")" + tip + "\"");
  EXPECT_EQ(ask("getblock", R"([")" + hash1 + R"(", 5])"), R"("result":")" + raw1 + "\"");
  // Keys in ascending order.
  EXPECT_EQ(ask("getblockheader", R"([")" + hash1 + R"("])"),
            R"("result":{"header80":")" + raw1.substr(0, 160) + R"(","height":1})");
  EXPECT_EQ(ask("getblockbyheight", "[1]"), R"("result":{"hash":")" + hash1 + R"(","height":1,"raw":")" + raw1 + R"("})");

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
  // An element of the wrong kind reads as zero: the genesis block.
  EXPECT_TRUE(ask("getblockbyheight", "[\"1\"]")
                  .starts_with(R"("result":{"hash":")" + common::to_hex(blocks[0].header.hash_le()) + R"(","height":0,)"));
}

}  // namespace
}  // namespace tarvel::rpc
