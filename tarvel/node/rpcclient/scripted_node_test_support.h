#pragma once
// Tests only: nodes on loopback that answer JSON-RPC calls, for the client's tests and those of the
// wallet's lookups over it: one with a scripted body per method, one whose answers a test computes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/json_view.h"
#include "common/mutex.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::rpcclient::testing {

// A node that answers each method with a scripted body (the whole HTTP body, so envelopes of any
// shape can be sent) and keeps every request it was sent.
class ScriptedNode {
 public:
  ScriptedNode() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      auto body = exchange.read_body(1 << 20);
      std::string answer;
      {
        common::MutexLock lock(mutex_);
        requests_.push_back({exchange.request(), body.value_or("")});
        std::string method;
        if (auto request = rpc::decode_request(requests_.back().body)) method = request->method;
        answer = answers_[method];
      }
      (void)exchange.respond({.status = 200, .body = answer});
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/rpc"; }
  void answer(const std::string& method, std::string body) {
    common::MutexLock lock(mutex_);
    answers_[method] = std::move(body);
  }
  void answer_result(const std::string& method, std::string_view result) {
    answer(method, R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}\n");
  }
  struct Seen {
    common::http::Request request;
    std::string body;
  };
  std::vector<Seen> requests() const {
    common::MutexLock lock(mutex_);
    return requests_;
  }
  void forget() {
    common::MutexLock lock(mutex_);
    requests_.clear();
  }

 private:
  mutable common::Mutex mutex_;
  std::map<std::string, std::string> answers_ GUARDED_BY(mutex_);
  std::vector<Seen> requests_ GUARDED_BY(mutex_);
  std::unique_ptr<common::http::Server> server_;
};

// A node whose answer to each call is what `answer(method, first parameter)` returns: the envelope's
// "result" or "error" member as JSON text (`"result":{...}`). Calls may come on several threads
// at once: `answer` guards what it shares.
class AnsweringNode {
 public:
  using Answer = std::function<std::string(const std::string& method, const std::string& param)>;
  explicit AnsweringNode(Answer answer) : answer_(std::move(answer)) {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      const std::string body = exchange.read_body(1 << 20).value_or("");
      const auto request = rpc::decode_request(body);
      std::string param;
      if (request && request->params.kind == common::json_view::Kind::array) {
        const auto params = common::json_view::elements(request->params);
        std::string scratch;
        if (!params.empty() && params[0].kind == common::json_view::Kind::string) {
          param = common::json_view::string_view_of(params[0], scratch);
        }
      }
      const std::string member = answer_(request ? request->method : std::string(), param);
      (void)exchange.respond({.body = R"({"jsonrpc":"2.0","id":1,)" + member + "}"});
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    client_.emplace("http://127.0.0.1:" + std::to_string(server_->port()), "", common::testing::kPatience);
  }

  const Client& client() const { return *client_; }

 private:
  Answer answer_;
  std::unique_ptr<common::http::Server> server_;
  std::optional<Client> client_;
};

}  // namespace tarvel::rpcclient::testing
