#pragma once
// Tests only: the merchant service's whole handler (request chain and routes) served on 127.0.0.1
// (chain_test_support.h), over a service whose node is a scripted fake (ScriptedNode) and whose
// environment is a map the test fills.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/routes/chain_test_support.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

// A node on loopback that serves a fixed chain by its JSON-RPC methods: "getblockcount",
// "getbestblockhash", "estimatefee", "getblockbyheight" [h], "getblock" [hash] and "getblockheader"
// [hash]; an unknown height or hash is refused ("unknown height", "unknown block"). With `outputs`
// above 0 it also serves an output feed of that many outputs ("getoutputsrange" [start, limit],
// "getwalletsynchint"). Every chain answer is made when the node is built, so a call costs only its
// exchange. It keeps the name of every method it was asked, in order. REQUIRES: construct it on the
// thread (and so in the network namespace) whose servers should reach it.
class FakeChainNode {
 public:
  explicit FakeChainNode(const std::vector<wire::BlockV1>& blocks, std::uint64_t outputs = 0) : outputs_(outputs) {
    for (std::size_t h = 0; h < blocks.size(); ++h) {
      const std::string hash = common::to_hex(blocks[h].header.hash_le());
      const std::string raw = common::to_hex(blocks[h].serialize());
      by_height_.push_back(fmt::format(R"({{"height":{},"hash":"{}","raw":"{}"}})", h, hash, raw));
      raw_by_hash_[hash] = "\"" + raw + "\"";
      header_by_hash_[hash] = fmt::format(R"({{"height":{},"header80":""}})", h);
      best_hash_ = "\"" + hash + "\"";
    }
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) { serve(exchange); });
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
  }

  std::string url() const { return server_ ? "http://127.0.0.1:" + std::to_string(server_->port()) : ""; }

  // The methods asked so far, in order.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  // The feed's window of at most `limit` outputs from `start`, each with its global index.
  std::string outputs_range(std::uint64_t start, std::uint64_t limit) const {
    std::string outputs;
    const std::string hash(64, 'a');
    for (std::uint64_t gidx = start; gidx < std::min(outputs_, start + limit); ++gidx) {
      outputs += fmt::format(R"({}{{"gidx":{},"height":1,"txid":"{}","vout":0,"one_time_pub":"{}","commitment":"{}","ecdh_info":"00"}})",
                             outputs.empty() ? "" : ",", gidx, hash, hash, hash);
    }
    return fmt::format(R"({{"start":{},"limit":{},"total_outs":{},"tip_height":{},"outputs":[{}]}})", start, limit,
                       outputs_, by_height_.size() - 1, outputs);
  }

  void serve(common::http::Exchange& exchange) const {
    // The decoded request views this text, so it lives as long as the request does.
    const std::string body = exchange.read_body(1 << 20).value_or("");
    auto request = rpc::decode_request(body);
    std::string result;
    std::string refusal = "method not found";
    if (request) {
      {
        std::lock_guard lock(mu_);
        methods_.emplace_back(request->method);
      }
      std::vector<common::json_view::Value> params;
      if (request->params.kind == common::json_view::Kind::array) params = common::json_view::elements(request->params);
      std::int64_t height = -1;
      std::string hash;
      if (!params.empty()) {
        (void)common::json_view::decode(params[0], height);
        (void)common::json_view::decode(params[0], hash);
      }
      const auto find = [&hash](const std::map<std::string, std::string>& map) {
        const auto it = map.find(hash);
        return it == map.end() ? std::string() : it->second;
      };
      if (request->method == "getblockcount") {
        result = std::to_string(by_height_.size() - 1);
      } else if (request->method == "getbestblockhash") {
        result = best_hash_;
      } else if (request->method == "estimatefee") {
        result = wallet::testing::estimate_result(1200, 0, 0, 1500, 2048);
      } else if (request->method == "getblockbyheight") {
        refusal = "unknown height";
        if (height >= 0 && height < static_cast<std::int64_t>(by_height_.size())) result = by_height_[height];
      } else if (request->method == "getblock") {
        refusal = "unknown block";
        result = find(raw_by_hash_);
      } else if (request->method == "getblockheader") {
        refusal = "unknown block";
        result = find(header_by_hash_);
      } else if (request->method == "getoutputsrange" && outputs_ > 0) {
        std::uint64_t limit = 0;
        if (params.size() > 1) (void)common::json_view::decode(params[1], limit);
        result = outputs_range(static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0)), limit);
      } else if (request->method == "getwalletsynchint" && outputs_ > 0) {
        result = fmt::format(R"({{"out_count":{},"tip_height":{},"best_blockhash":{}}})", outputs_,
                             by_height_.size() - 1, best_hash_);
      }
    }
    (void)exchange.respond({.status = 200,
                            .body = result.empty() ? wallet::testing::ScriptedNode::refusal(refusal)
                                                   : wallet::testing::ScriptedNode::answer(result)});
  }

  std::vector<std::string> by_height_;
  std::map<std::string, std::string> raw_by_hash_;
  std::map<std::string, std::string> header_by_hash_;
  std::string best_hash_;
  std::uint64_t outputs_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> methods_;
  std::unique_ptr<common::http::Server> server_;
};

class VornHarness : public ChainTest {
 protected:
  void SetUp() override { start({}); }

  // The service with the fake node and the test's environment; the rest of `config` as given.
  void start(Config config) override {
    if (config.rpc_url.empty()) config.rpc_url = node_.url();
    ChainTest::start(std::move(config));
    // Before the first request, which is all set_env asks.
    service_->set_env([this](const std::string& name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    });
  }

  // A request with header lines given as "Name: value".
  RawAnswer request(std::string method, std::string path, const std::vector<std::string>& fields = {},
                    std::string body = {}) {
    RawRequest raw{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
    for (const std::string& field : fields) {
      const std::size_t colon = field.find(':');
      raw.headers.emplace_back(field.substr(0, colon), common::trim_space(field.substr(colon + 1)));
    }
    return ChainTest::request(std::move(raw));
  }
  RawAnswer get(std::string path, const std::vector<std::string>& fields = {}) {
    return request("GET", std::move(path), fields);
  }
  // The first value of a header field of the answer, or "".
  static std::string header(const RawAnswer& answer, std::string_view name) {
    return std::string(answer.headers.get(name).value_or(""));
  }

  // A chain of `length` valid blocks (genesis first) and the node's answers for them by height.
  std::vector<wire::BlockV1> chain(std::size_t length) { return factory_.chain(length); }
  static std::string block_answer(std::int64_t height, const wire::BlockV1& block) {
    return fmt::format(R"({{"height":{},"hash":"{}","raw":"{}"}})", height, common::to_hex(block.header.hash_le()),
                       common::to_hex(block.serialize()));
  }

  std::map<std::string, std::string> env_;  // read by the service on every request
  wallet::testing::ScriptedNode node_;
  chain::testing::BlockFactory factory_{chain::testing::easy_params()};
};

}  // namespace tarvel::merchant::testing
