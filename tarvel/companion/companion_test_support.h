#pragma once
// Tests only: a companion on 127.0.0.1 with a free port, and requests to it as raw HTTP text, for
// the cases an ordinary client does not send (other methods, exact header fields) or whose answer
// headers matter.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/net.h"
#include "tarvel/companion/server.h"

namespace tarvel::companion::testing {

inline std::unique_ptr<Companion> start_companion(CompanionOptions options = {.listen = "127.0.0.1:0"}) {
  auto companion = Companion::start(std::move(options));
  EXPECT_TRUE(companion) << companion.error().message();
  return companion ? std::move(*companion) : nullptr;
}

struct RawAnswer {
  unsigned status = 0;
  std::string head;  // status line and header fields, each ended by CRLF
  std::string body;

  // The value of header field `name` as sent, or "" when absent.
  std::string field(std::string_view name) const {
    const std::string key = fmt::format("\r\n{}: ", name);
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends `method target` with the given header lines (each "Name: value\r\n") and body, asking the
// server to close, and reads the answer until it does.
inline RawAnswer raw_request(const Companion& companion, std::string_view method, std::string_view target,
                             std::string_view headers = "Host: 127.0.0.1\r\n", std::string_view body = "") {
  auto conn = common::net::dial("127.0.0.1", companion.port(), std::chrono::seconds(10));
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  const std::string request = fmt::format("{} {} HTTP/1.1\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}", method,
                                          target, headers, body.size(), body);
  EXPECT_TRUE((*conn)->write_all(common::as_bytes(request)));
  std::string raw;
  common::Bytes chunk(64 * 1024);
  while (auto n = (*conn)->read_some(chunk)) raw.append(chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
  const std::size_t split = raw.find("\r\n\r\n");
  EXPECT_NE(split, std::string::npos) << raw;
  if (split == std::string::npos) return {};
  return RawAnswer{unsigned(std::stoul(raw.substr(9, 3))), raw.substr(0, split + 2), raw.substr(split + 4)};
}

}  // namespace tarvel::companion::testing
