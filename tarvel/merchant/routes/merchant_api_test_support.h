#pragma once
// Tests only: the merchant service behind its whole chain on 127.0.0.1 over a fresh store with a
// fake clock, merchants registered through the service with their first API key, and a webhook
// receiver on loopback that records what it is sent and answers with a status the test sets.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json_reader.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/chain_test_support.h"

namespace tarvel::merchant::testing {

inline constexpr std::string_view kAdminToken = "admin-token-for-tests";

// A registered merchant and its first key's text.
struct Registered {
  Merchant merchant;
  std::string key;
  std::pair<std::string, std::string> auth() const { return {"X-API-Key", key}; }
};

// The JSON object an answer holds (empty, after a failed expectation, when it holds none).
inline boost::json::object object_of(const Answer& answer) {
  auto parsed = common::json::parse(answer.body);
  EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << answer.body;
  return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
}
// The text at `key`, or "<absent>" when there is no text there.
inline std::string text_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string("<absent>");
}

class ApiHarness : public ChainTest {
 protected:
  void SetUp() override { start(config()); }

  // Loopback receivers allowed, the admin token set.
  static Config config() {
    Config config;
    config.admin_token = common::SecretBytes(common::as_bytes(kAdminToken));
    config.webhook_allow_networks = "127.0.0.0/8";
    apply_defaults(config);
    return config;
  }

  void start(Config config) override {
    config.wallets_root = (temp_.path() / "wallets").string();
    ChainTest::start(std::move(config));
  }

  Registered register_shop(std::string_view name = "Shop") {
    auto made = register_merchant(*service_, name);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (!made) return {};
    return {made->merchant, std::string(made->api_key.plaintext.view())};
  }

  // The answer to a request through the whole chain, a chunked body joined. A body the test gives
  // no Content-Type is typed JSON, as the API's clients send it.
  Answer call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = {}) {
    const bool typed =
        std::ranges::any_of(headers, [](const auto& header) { return common::to_lower(header.first) == "content-type"; });
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    RawAnswer raw = request(
        {.method = std::move(method), .path = std::move(path), .headers = std::move(headers), .body = std::move(body)});
    Answer answer{.status = raw.status, .body = std::move(raw.body)};
    if (raw.headers.get("Transfer-Encoding") == "chunked") answer.body = dechunked(answer.body);
    return answer;
  }

  static std::pair<std::string, std::string> session_cookie(std::string_view token) {
    return {"Cookie", std::string(kSessionCookie) + "=" + std::string(token)};
  }

  std::uint16_t port() const { return server_->port(); }

 private:
  static std::string dechunked(std::string_view rest) {
    std::string body;
    while (!rest.empty()) {
      const std::size_t line_end = rest.find("\r\n");
      const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
      if (size == 0) break;
      body.append(rest.substr(line_end + 2, size));
      rest.remove_prefix(line_end + 2 + size + 2);
    }
    return body;
  }
};

// One request a receiver got.
struct Received {
  std::string target;
  common::http::Headers headers;
  std::string body;
};

// An HTTP server on 127.0.0.1 that keeps every request and answers each with the status set last.
class Receiver {
 public:
  Receiver() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      auto body = exchange.read_body(1 << 20);
      unsigned status = 0;
      {
        common::MutexLock lock(mutex_);
        received_.push_back({exchange.request().target, exchange.request().headers, body.value_or("")});
        status = status_;
      }
      common::http::Response response{.status = status};
      if (status / 100 == 3) response.headers.set("Location", "http://127.0.0.1:1/elsewhere");
      (void)exchange.respond(std::move(response));
    });
    EXPECT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  std::string url(std::string_view path = "/hook") const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  static std::pair<std::string, std::string> session_cookie(std::string_view token) {
    return {"Cookie", std::string(kSessionCookie) + "=" + std::string(token)};
  }

  std::uint16_t port() const { return server_->port(); }
  void answer_with(unsigned status) {
    common::MutexLock lock(mutex_);
    status_ = status;
  }
  std::vector<Received> received() const {
    common::MutexLock lock(mutex_);
    return received_;
  }

 private:
  mutable common::Mutex mutex_;
  unsigned status_ GUARDED_BY(mutex_) = 204;
  std::vector<Received> received_ GUARDED_BY(mutex_);
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::merchant::testing
