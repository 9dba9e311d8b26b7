#pragma once
// Tests only: the merchant service's whole handler (request chain and routes) served on 127.0.0.1
// (chain_test_support.h), over a service whose node is a scripted fake (ScriptedNode) and whose
// environment is a map the test fills.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/service/chain_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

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
