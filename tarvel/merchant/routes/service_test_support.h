#pragma once
// Tests only: a merchant service over a fresh store with a fake clock, with helpers that add
// merchants, users and sessions; and a harness that serves it on 127.0.0.1 behind the request gate
// and the guards, with three routes:
//   GET  /api/v1/permissions/<permission>  require_permission(<permission>), then 200
//   POST /api/v1/security/settings         require_permission("security.write"),
//                                          require_recent_auth(0), ensure_settings_unlocked, then 200
//   any  /api/v1/security/api-keys/...     handle_api_key_detail
// Every other path that passes the gate answers 404 {"error":"not found"}. A harness of other
// routes overrides serve() or make_handler().

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/net.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/api_key_rotation.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant::testing {

// 2027-01-15T08:00:00Z, a whole second.
inline const common::Time kServiceNow = common::Time::from_unix(1'800'000'000);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // (Re)builds the service with `config` over the store file of this test.
  virtual void start(Config config) {
    raw_.reset();
    service_.reset();
    const auto path = temp_.path() / "merchant.sqlite";
    auto store = Store::open(path, {.clock = store_clock_, .log = &log_});
    ASSERT_TRUE(store.has_value()) << store.error().message();
    service_ = std::make_unique<Service>(std::move(config), std::move(*store),
                                         TrustedProxies::parse(kDefaultTrustedProxies), rpc_token_);
    raw_ = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE);
    // The service writes from its own threads while a test arranges rows (a page check's actions run
    // beside the page's requests); without a wait, a busy file throws out of the arranging thread.
    raw_->setBusyTimeout(static_cast<int>(std::chrono::milliseconds(common::testing::kPatience).count()));
  }

  // A connection of its own to the store's file, for arranging and inspecting rows.
  SQLite::Database& raw() const { return *raw_; }

  Merchant add_merchant(std::string id = "mrc_shop") {
    Merchant merchant{.id = std::move(id), .name = "Shop", .state = "active", .created_at = clock_.now(),
                      .updated_at = clock_.now()};
    EXPECT_TRUE(create_merchant(service_->store(), merchant).has_value());
    return merchant;
  }

  User add_user(const Merchant& merchant, std::string role, std::string permissions_json = "") {
    User user{.id = new_id("usr"), .merchant_id = merchant.id, .email = new_id(role) + "@shop.example",
              .display_name = role, .role = std::move(role), .permissions_json = std::move(permissions_json),
              .state = "active", .created_at = clock_.now(), .updated_at = clock_.now()};
    EXPECT_TRUE(create_user(service_->store(), "hash", "salt", "", user).has_value());
    return user;
  }

  // A new session of `user`, as a sign-in from `request` makes it; its token.
  std::string sign_in(const User& user, const common::http::Request& request = {}) {
    auto session = create_user_session(*service_, user, request);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? std::string(session->token.view()) : std::string();
  }

  common::testing::TempDir temp_;
  common::FakeClock clock_{kServiceNow};
  // The service's "now": clock_, unless a fixture points it at another clock before start().
  common::Clock* store_clock_ = &clock_;
  // The token the service's node client sends, set by a fixture before start().
  std::string rpc_token_;
  std::vector<std::string> log_lines_;
  common::Logger log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
  std::unique_ptr<Service> service_;
  std::unique_ptr<SQLite::Database> raw_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
};

// The whole answer (status line, header fields and body) to a request with any method, written by
// hand on a connection of its own to 127.0.0.1:`port`, with `extra_headers` (whole lines, each
// ended by CRLF); empty when the connection fails.
inline std::string raw_http(std::uint16_t port, std::string_view method, std::string_view path,
                            std::string_view host = "127.0.0.1", std::string_view extra_headers = {}) {
  auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return "";
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", method, path, host,
      extra_headers);
  EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)).has_value());
  std::string answer;
  std::array<std::uint8_t, 4096> buffer;
  while (auto n = (*conn)->read_some(buffer)) answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
  return answer;
}

class HttpHarness : public ServiceTest {
 protected:
  void TearDown() override { server_.reset(); }

  void start(Config config) override {
    server_.reset();
    ServiceTest::start(std::move(config));
    auto server = common::http::Server::start({}, make_handler());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  static std::pair<std::string, std::string> cookie(std::string_view token) {
    return {"Cookie", std::string(kSessionCookie) + "=" + std::string(token)};
  }

  // A body the test gives no Content-Type is typed JSON, as the API's clients send it.
  Answer send(common::http::Method method, std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
    const std::string url = fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
    common::http::ClientRequest request{.method = method, .url = url, .body = body};
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    if (!body.empty() && !request.headers.get("Content-Type")) request.headers.add("Content-Type", "application/json");
    auto answer = client_.send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? Answer{answer->status, answer->body} : Answer{};
  }
  Answer get(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send(common::http::Method::get, path, headers);
  }
  Answer post(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers = {},
              std::string_view body = {}) {
    return send(common::http::Method::post, path, headers, body);
  }

  // The status of a request with any method, written by hand on a connection of its own.
  unsigned raw_status(std::string_view method, std::string_view path, std::string_view host) {
    return raw_request(method, path, {}, host).status;
  }

  // A request with any method and no body, written by hand on a connection of its own.
  Answer raw_request(std::string_view method, std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     std::string_view host = "127.0.0.1") {
    std::string extra;
    for (const auto& [name, value] : headers) extra += fmt::format("{}: {}\r\n", name, value);
    const std::string answer = raw_http(server_->port(), method, path, host, extra);
    Answer parsed;
    if (std::sscanf(answer.c_str(), "HTTP/1.1 %u", &parsed.status) != 1) return {};
    if (const std::size_t end = answer.find("\r\n\r\n"); end != std::string::npos) parsed.body = answer.substr(end + 4);
    return parsed;
  }

 protected:
  // What the server runs for each request: the gate, then serve(). A harness of other routes
  // overrides either.
  virtual common::http::Handler make_handler() {
    return [this](common::http::Exchange& exchange) { handle(exchange); };
  }

  // Serves a request that passed the gate.
  virtual void serve(common::http::Exchange& exchange) {
    const common::http::Request& request = exchange.request();
    const std::string path = decoded_path(request);
    constexpr std::string_view kPermissions = "/api/v1/permissions/";
    if (request.method == "GET" && path.starts_with(kPermissions)) {
      const std::string permission = path.substr(kPermissions.size());
      if (const auto auth = require_permission(*service_, exchange, permission)) {
        write_json(exchange, 200, std::map<std::string, std::string>{{"granted", permission}});
      }
      return;
    }
    if (path.starts_with(kAPIKeyDetailPath)) {
      handle_api_key_detail(*service_, exchange);
      return;
    }
    if (request.method == "POST" && path == "/api/v1/security/settings") {
      const auto auth = require_permission(*service_, exchange, "security.write");
      if (!auth || !require_recent_auth(*service_, exchange, common::Duration::zero()) ||
          !ensure_settings_unlocked(*service_, exchange, auth->merchant.id)) {
        return;
      }
      write_json(exchange, 200, std::map<std::string, bool>{{"ok", true}});
      return;
    }
    write_err(exchange, 404, "not found");
  }

 private:
  void handle(common::http::Exchange& exchange) {
    switch (gate_request(*service_, exchange.request())) {
      case GateVerdict::preflight:
        (void)exchange.respond({.status = 204});
        return;
      case GateVerdict::refuse:
        write_err(exchange, 403, kGateRefusal);
        return;
      case GateVerdict::pass:
        break;
    }
    serve(exchange);
  }

  // Generous enough that a loaded machine (a 64 MiB body under ctest -j and a build) never fails a
  // test, while a hang still ends.
  common::http::Client client_{{.timeout = std::chrono::minutes(5)}};
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::merchant::testing
