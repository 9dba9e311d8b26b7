#pragma once
// Tests only: a node on loopback that answers each JSON-RPC method with a scripted body, for the
// client's tests and those of the wallet's lookups over it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/mutex.h"
#include "tarvel/node/rpc/wire.h"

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

}  // namespace tarvel::rpcclient::testing
