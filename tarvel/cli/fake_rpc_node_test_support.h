#pragma once
// Tests only: a JSON-RPC node on loopback that answers each method with a scripted HTTP status and
// body, and keeps every request it was sent.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "tarvel/node/rpc/wire.h"

namespace tarvel::cli::testing {

class FakeRpcNode {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  struct Seen {
    common::http::Request request;
    std::string body;
  };

  FakeRpcNode() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      auto body = exchange.read_body(1 << 20);
      Answer answer{404, ""};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({exchange.request(), body.value_or("")});
        if (auto request = rpc::decode_request(seen_.back().body)) {
          if (auto it = answers_.find(request->method); it != answers_.end()) answer = it->second;
          if (auto then = once_called_.find(request->method); then != once_called_.end()) {
            for (auto& [method, next] : then->second) answers_[method] = std::move(next);
            once_called_.erase(then);
          }
        }
      }
      (void)exchange.respond({.status = answer.status, .body = answer.body});
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // "127.0.0.1:<port>", as the -rpc option of peers and mempool takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string url() const { return "http://" + address(); }

  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(answer);
  }
  void answer_result(const std::string& method, const std::string& result) {
    answer(method, {200, R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}\n"});
  }
  // From the first call of `trigger` on, `method` is answered with `result`: a node whose answers
  // follow what it was sent (a transaction it took is in its pool from then on).
  void answer_result_once_called(const std::string& trigger, const std::string& method, const std::string& result) {
    std::lock_guard lock(mutex_);
    once_called_[trigger].emplace_back(method, Answer{200, R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}\n"});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;  // guarded by mutex_
  std::map<std::string, std::vector<std::pair<std::string, Answer>>> once_called_;  // guarded by mutex_
  std::vector<Seen> seen_;                 // guarded by mutex_
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::cli::testing
