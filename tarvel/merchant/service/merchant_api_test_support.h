/*
 * Puts a real HTTP server in front of the service under test and gives tests the means to talk to
 * it. A test registers a merchant, passes its key as a header to `call`, and gets back the status
 * and the joined body of the answer. The receiver is a second, independent server whose URL a test
 * can give to a webhook endpoint; its handler and the test share the recorded requests and the
 * next status under one mutex.
 */
#pragma once
// Tests only: the merchant API's handlers of this folder served on 127.0.0.1 over a fresh store
// with a fake clock, merchants registered through the service with their first API key, and a
// webhook receiver on loopback that records what it is sent and answers with a status the test
// sets.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/http_mux.h"
#include "common/strings.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/event_stream.h"
#include "tarvel/merchant/service/merchant_endpoints.h"
#include "tarvel/merchant/service/registration.h"
#include "tarvel/merchant/service/service_test_support.h"
#include "tarvel/merchant/service/webhooks.h"

namespace tarvel::merchant::testing {

inline constexpr std::string_view kAdminToken = "admin-token-for-tests";

// A registered merchant and its first key's text.
struct Registered {
  Merchant merchant;
  std::string key;
  // The header that authenticates a request, ready to go into the header list of `call`.
  std::pair<std::string, std::string> auth() const { return {"X-API-Key", key}; }
};

class ApiHarness : public ServiceTest {
 protected:
  void SetUp() override { start(config()); }
  // The server goes before the rest of the fixture, because its handler uses `mux_` and, through
  // the routes, `service_`.
  void TearDown() override { server_.reset(); }

  // Loopback receivers allowed, the admin token set.
  static Config config() {
    Config config;
    config.admin_token = common::SecretBytes(common::as_bytes(kAdminToken));
    config.webhook_allow_networks = "127.0.0.0/8";
    apply_defaults(config);
    return config;
  }

  void start(Config config) override {
    // The old server must be gone before the base class sets up the service again, since a request
    // still being served would use `service_` meanwhile.
    server_.reset();
    config.wallets_root = (temp_.path() / "wallets").string();
    ServiceTest::start(std::move(config));
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) { mux_.serve(exchange); });
    // A failed assertion returns from this method only and leaves `server_` null, so `call` and
    // `port` must not be used after it.
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  // The handlers of this folder on their patterns.
  common::http::Mux routes() {
    common::http::Mux mux;
    // `handler` is captured by value because the parameter ends with this call. `service_` is read
    // through `this` at each request, so the same routes serve whatever service the latest start
    // set up.
    const auto on = [&](std::string pattern, void (*handler)(Service&, common::http::Exchange&)) {
      mux.handle(std::move(pattern), [this, handler](common::http::Exchange& exchange) { handler(*service_, exchange); });
    };
    on("/api/v1/admin/register", handle_admin_register);
    on("/public/register", handle_public_register);
    on("/api/v1/me", handle_me);
    on("/api/v1/address/validate", handle_address_validate);
    on("/api/v1/wallets", handle_wallets);
    on("/api/v1/wallets/", handle_wallet_detail);
    on("/api/v1/webhooks", handle_webhooks);
    on("/api/v1/webhooks/", handle_webhook_delivery_ops);
    on("/api/v1/events", handle_events);
    on("/api/v1/stream", handle_event_stream);
    return mux;
  }

  // Goes through the service directly, not over HTTP. On failure the test is marked failed and an
  // empty record comes back, so the caller goes on with an empty key.
  Registered register_shop(std::string_view name = "Shop") {
    auto made = register_merchant(*service_, name);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (!made) return {};
    return {made->merchant, std::string(made->api_key.plaintext)};
  }

  Answer call(std::string_view method, std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
    // The request is written by hand, so a test can send any method, path or header. "Connection:
    // close" matters to the read loop below, which takes everything until the connection yields no
    // more data; Content-Length is sent even for an empty body.
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n",
                                      method, path, body.size());
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    request += body;
    auto conn = common::net::dial("127.0.0.1", server_->port(), std::chrono::seconds(10));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)).has_value());
    std::string raw;
    std::array<std::uint8_t, 4096> buffer;
    while (auto n = (*conn)->read_some(buffer)) raw.append(reinterpret_cast<const char*>(buffer.data()), *n);
    return parse_answer(raw);
  }

  std::uint16_t port() const { return server_->port(); }

 private:
  // Status and body of a whole answer, a chunked body joined.
  static Answer parse_answer(const std::string& raw) {
    Answer answer;
    if (std::sscanf(raw.c_str(), "HTTP/1.1 %u", &answer.status) != 1) return answer;
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    // Lower case lets the search below find the transfer encoding however the server spells it.
    const std::string head = common::to_lower(raw.substr(0, head_end));
    std::string_view rest = std::string_view(raw).substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") == std::string::npos) {
      answer.body = std::string(rest);
      return answer;
    }
    // For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1 and gives size 5, so "hello" is taken
    // from offset 3 and 1 + 2 + 5 + 2 = 10 characters are dropped; the next size is 0 and ends the
    // loop. Sizes are hexadecimal: "1a" means 26.
    while (!rest.empty()) {
      const std::size_t line_end = rest.find("\r\n");
      const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
      if (size == 0) break;
      answer.body.append(rest.substr(line_end + 2, size));
      rest.remove_prefix(line_end + 2 + size + 2);
    }
    return answer;
  }

  // Built once, before any service is started; the handlers touch `service_` only when a request
  // arrives.
  common::http::Mux mux_ = routes();
  // Declared after `mux_` and so destroyed before it.
  std::unique_ptr<common::http::Server> server_;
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
  // The handler captures `this`, so a receiver has to stay where it was built; the mutex member
  // already rules out copies and moves.
  Receiver() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      // At most 1 MiB is read, before the lock is taken. A body that cannot be read is recorded as
      // empty, so the request still counts.
      auto body = exchange.read_body(1 << 20);
      unsigned status = 0;
      {
        // The request is recorded and the status picked in one step, so a test that sees a request
        // knows its status is already chosen. The answer is sent after the lock is released.
        std::lock_guard lock(mutex_);
        received_.push_back({exchange.request().target, exchange.request().headers, body.value_or("")});
        status = status_;
      }
      common::http::Response response{.status = status};
      // A redirect points to another port, so a client that followed it would leave no second
      // request here.
      if (status / 100 == 3) response.headers.set("Location", "http://127.0.0.1:1/elsewhere");
      (void)exchange.respond(std::move(response));
    });
    EXPECT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  std::string url(std::string_view path = "/hook") const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  std::uint16_t port() const { return server_->port(); }
  void answer_with(unsigned status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::vector<Received> received() const {
    // Gives a copy taken under the lock, which later requests do not change.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  unsigned status_ = 204;            // guarded by mutex_
  std::vector<Received> received_;  // guarded by mutex_
  // Declared last so that it is destroyed first, while the mutex and the list its handler uses
  // still exist.
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::merchant::testing
