#pragma once
// Tests only: the merchant service's whole handler (request chain and routes) served on 127.0.0.1,
// over a service whose node is a scripted fake (ScriptedNode) and whose environment is a map the
// test fills; and the raw answers (status, header fields, body) of requests written by hand.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/net.h"
#include "common/strings.h"
#include "tarvel/merchant/service/routes.h"
#include "tarvel/merchant/service/service_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

struct RawAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a name wins
  std::string body;
};

// One request written by hand on a connection of its own; `fields` are extra header lines.
inline RawAnswer raw_request(std::uint16_t port, std::string_view method, std::string_view path,
                             const std::vector<std::string>& fields = {}, std::string_view body = {}) {
  RawAnswer parsed;
  auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return parsed;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n",
                                    method, path, body.size());
  for (const std::string& field : fields) request += field + "\r\n";
  request += "\r\n";
  request += body;
  EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)).has_value());
  std::string answer;
  std::array<std::uint8_t, 16384> buffer;
  while (auto n = (*conn)->read_some(buffer)) answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return parsed;
  parsed.body = answer.substr(end + 4);
  std::string_view head = std::string_view(answer).substr(0, end);
  std::sscanf(std::string(head.substr(0, head.find("\r\n"))).c_str(), "HTTP/1.1 %u", &parsed.status);
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      parsed.headers[common::to_lower(line.substr(0, colon))] = std::string(common::trim_space(line.substr(colon + 1)));
    }
    at = next;
  }
  return parsed;
}

class VornHarness : public ServiceTest {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { server_.reset(); }

  void start(Config config) override {
    server_.reset();
    if (config.rpc_url.empty()) config.rpc_url = node_.url();
    ServiceTest::start(std::move(config));
    service_->set_env([this](const std::string& name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    });
    auto server = common::http::Server::start({}, service_handler(*service_));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  RawAnswer request(std::string_view method, std::string_view path, const std::vector<std::string>& fields = {},
                    std::string_view body = {}) {
    return raw_request(server_->port(), method, path, fields, body);
  }
  RawAnswer get(std::string_view path, const std::vector<std::string>& fields = {}) {
    return request("GET", path, fields);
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
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::merchant::testing
