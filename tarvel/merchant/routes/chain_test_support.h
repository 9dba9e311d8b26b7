#pragma once
// Tests only: the merchant service served as the listener serves it (service_handler: the request
// chain and every route) on 127.0.0.1:0, and requests written by hand on a connection of their
// own, so that any method, header and body framing can be sent and the whole answer read back.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/net.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant::testing {

struct RawAnswer {
  unsigned status = 0;
  common::http::Headers headers;
  std::string body;  // as sent on the wire (chunked answers are not decoded)
};

struct RawRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers{};  // Host defaults to 127.0.0.1
  std::string body{};
  bool chunked = false;  // send the body in 64 KiB chunks instead of with a Content-Length
  // Declare this length and send no body, as a client waiting for "100 Continue" does.
  std::optional<std::size_t> declared_length{};
};

// Sends `request` on a new connection to 127.0.0.1:`port` and reads the answer until the server
// closes (the request asks it to); a status of 0 when the connection fails.
inline RawAnswer raw_request(std::uint16_t port, const RawRequest& request) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nConnection: close\r\n", request.method, request.path);
  bool host = false;
  for (const auto& [name, value] : request.headers) {
    host = host || common::to_lower(name) == "host";
    text += name + ": " + value + "\r\n";
  }
  if (!host) text += "Host: 127.0.0.1\r\n";
  if (request.declared_length) {
    text += fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n\r\n", *request.declared_length);
  } else if (request.chunked) {
    text += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < request.body.size(); at += 64 * 1024) {
      const std::string_view piece = std::string_view(request.body).substr(at, 64 * 1024);
      text += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
    }
    text += "0\r\n\r\n";
  } else {
    text += fmt::format("Content-Length: {}\r\n\r\n", request.body.size()) + request.body;
  }
  // Dialled once the request text is built: the server's header deadline runs from the accept.
  auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  // The server may answer and close before it has read everything (a refused body); a failed write
  // then leaves the answer to be read.
  (void)(*conn)->write_all(common::as_bytes(text));
  std::string wire;
  std::array<std::uint8_t, 4096> buffer;
  while (auto n = (*conn)->read_some(buffer)) wire.append(reinterpret_cast<const char*>(buffer.data()), *n);

  RawAnswer answer;
  const std::size_t head_end = wire.find("\r\n\r\n");
  if (std::sscanf(wire.c_str(), "HTTP/1.1 %u", &answer.status) != 1 || head_end == std::string::npos) return {};
  std::size_t line = wire.find("\r\n") + 2;
  while (line < head_end) {
    const std::size_t end = wire.find("\r\n", line);
    const std::string_view field = std::string_view(wire).substr(line, end - line);
    const std::size_t colon = field.find(':');
    answer.headers.add(field.substr(0, colon), common::trim_space(field.substr(colon + 1)));
    line = end + 2;
  }
  answer.body = wire.substr(head_end + 4);
  return answer;
}

// The service behind the whole chain, served on 127.0.0.1.
class ChainTest : public ServiceTest {
 protected:
  void TearDown() override { server_.reset(); }

  void start(Config config) override {
    server_.reset();
    ServiceTest::start(std::move(config));
    auto server = common::http::Server::start({}, service_handler(*service_));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  // A new active API key of `merchant` whose policy grants `scopes`; its text.
  std::string add_api_key(const Merchant& merchant, std::string scopes = "*") {
    const std::string text = new_api_key();
    const APIKey key{.id = new_id("key"), .merchant_id = merchant.id, .label = "default",
                     .prefix = text.substr(0, kAPIKeyPrefixLength), .created_at = clock_.now(),
                     .updated_at = clock_.now(), .plaintext = common::SecretString(text)};
    EXPECT_TRUE(create_api_key(service_->store(), key).has_value());
    EXPECT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = key.id, .scopes_csv = std::move(scopes)}));
    return text;
  }

  RawAnswer request(RawRequest request) { return raw_request(server_->port(), request); }
  RawAnswer get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request({.method = "GET", .path = std::move(path), .headers = std::move(headers)});
  }

  std::unique_ptr<common::http::Server> server_;
};

// The JSON body of an error answer as write_err writes it.
inline std::string error_body(std::string_view message) {
  return fmt::format("{{\n  \"error\": \"{}\"\n}}\n", message);
}

}  // namespace tarvel::merchant::testing
