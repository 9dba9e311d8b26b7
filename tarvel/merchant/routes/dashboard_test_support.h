#pragma once
// Tests only: the dashboard's handlers served on 127.0.0.1 behind the request chain, and a client
// that sends any method with any headers and reads the whole answer, header fields included, on a
// connection of its own. Routes: the five session handlers, export and import, and
//   GET /api/v1/auth/me  the caller's user and merchant (require_auth_user), which the browser
//                        checks read to see that a sign-in holds;
//   POST /api/v1/auth/password-reset/request  {"ok": true, "requested": <email>}, the answer the
//                        login page's reset button shows.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http_mux.h"
#include "common/json_view.h"
#include "common/net.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/request_chain.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/dashboard_session.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/routes/workspace_export.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PageAnswer {
  unsigned status = 0;
  common::http::Headers headers;
  std::string body;

  std::string header(std::string_view name) const { return std::string(headers.get(name).value_or("")); }
  // The named member of a JSON object body, as its JSON text ("" when absent or not an object).
  std::string member(std::string_view name) const {
    auto value = common::json_view::parse(body);
    if (!value || value->kind != common::json_view::Kind::object) return "";
    for (const auto& [key, member] : common::json_view::members(*value)) {
      if (key == name) return std::string(member.text);
    }
    return "";
  }
};

// Sends one request written by hand (Connection: close) and reads the answer to its end.
inline PageAnswer raw_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                              const HeaderList& headers = {}, std::string_view body = {}) {
  PageAnswer answer;
  auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return answer;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nConnection: close\r\nContent-Length: {}\r\n", method, path,
                                    body.size());
  bool host = false;
  for (const auto& [name, value] : headers) {
    request += fmt::format("{}: {}\r\n", name, value);
    host = host || common::to_lower(name) == "host";
  }
  if (!host) request += "Host: 127.0.0.1\r\n";
  request += "\r\n";
  request += body;
  EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)).has_value());
  std::string text;
  std::array<std::uint8_t, 4096> buffer;
  while (auto n = (*conn)->read_some(buffer)) text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.body = text.substr(end + 4);
  std::string_view head(text.data(), end);
  std::size_t line_end = head.find("\r\n");
  std::sscanf(std::string(head.substr(0, line_end)).c_str(), "HTTP/1.1 %u", &answer.status);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      answer.headers.add(line.substr(0, colon), common::trim_space(line.substr(colon + 1)));
    }
  }
  return answer;
}

// The handlers of the dashboard, as the service's route table mounts them, behind the service's
// request chain (limiter, gate, body limit).
inline common::http::Handler dashboard_handler(Service& service) {
  common::http::Mux mux;
  const auto route = [&service, &mux](std::string pattern, void (*handler)(Service&, common::http::Exchange&)) {
    mux.handle(std::move(pattern), [&service, handler](common::http::Exchange& exchange) { handler(service, exchange); });
  };
  route("/tarveladmin", handle_dashboard);
  route("/tarveladmin/login", handle_dashboard_login);
  route("/tarveladmin/signup", handle_dashboard_signup);
  route("/tarveladmin/logout", handle_dashboard_logout);
  route("/tarveladmin/workspace", handle_dashboard_workspace);
  route("/tarveladmin/workspace/export", handle_dashboard_workspace_export);
  route("/tarveladmin/workspace/import", handle_dashboard_workspace_import);
  mux.handle("/api/v1/auth/me", [&service](common::http::Exchange& exchange) {
    if (const auto auth = require_auth_user(service, exchange)) {
      write_json(exchange, 200, JsonObject().set("user", auth->user).set("merchant", auth->merchant));
    }
  });
  mux.handle("/api/v1/auth/password-reset/request", [](common::http::Exchange& exchange) {
    const std::string body = exchange.read_body(4096).value_or("");
    std::string email;
    if (auto value = common::json_view::parse(body)) {
      (void)common::json_view::Fields::of(*value, "reset").field("email", email).finish();
    }
    write_json(exchange, 200, JsonObject().set("ok", true).set("requested", email));
  });
  return request_chain(service, std::move(mux));
}

inline constexpr std::string_view kOwnerPassword = "owner password 1";

class DashboardTest : public ServiceTest {
 protected:
  void SetUp() override {
    Config config;
    config.public_registration = true;
    start(std::move(config));
  }
  void TearDown() override { server_.reset(); }

  void start(Config config) override {
    server_.reset();
    ServiceTest::start(std::move(config));
    auto server = common::http::Server::start({}, dashboard_handler(*service_));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  PageAnswer send(std::string_view method, std::string_view path, const HeaderList& headers = {},
                 std::string_view body = {}) {
    return raw_exchange(server_->port(), method, path, headers, body);
  }

  // Signs an owner with a merchant of its own up through the JSON sign-up; the session cookie.
  std::string sign_up(std::string_view email, std::string_view merchant_name = "Acme Shop") {
    const PageAnswer answer = send("POST", "/tarveladmin/signup", {{"Content-Type", "application/json"}},
                                  fmt::format(R"({{"email":"{}","password":"{}","merchant_name":"{}"}})", email,
                                              kOwnerPassword, merchant_name));
    EXPECT_EQ(answer.status, 201u) << answer.body;
    return session_of(answer);
  }

  // "name=value" of the answer's session cookie, for a Cookie header; "" without one.
  static std::string session_of(const PageAnswer& answer) {
    const std::string cookie = answer.header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::merchant::testing
