#pragma once
// Tests only: one HTTP connection served from memory, for handlers whose whole answer (status line,
// header fields and body) a test reads back without a socket.

#include <memory>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/memory_conn_test_support.h"

namespace common::testing {

// Everything `handler` wrote in answer to `requests` (raw request text, one request or several).
inline std::string serve_in_memory(const http::Handler& handler, std::string_view requests) {
  // Hands over what was written when the server lets the connection go.
  class CapturedConn final : public net::Conn {
   public:
    CapturedConn(std::string_view input, std::string& written)
        : inner_(Bytes(input.begin(), input.end())), written_(written) {}
    ~CapturedConn() override {
      const Bytes bytes = inner_.written();
      written_.assign(bytes.begin(), bytes.end());
    }
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override { return inner_.read_some(out); }
    Status read_full(std::span<std::uint8_t> out) override { return inner_.read_full(out); }
    Status write_all(std::span<const ByteSpan> pieces) override { return inner_.write_all(pieces); }
    void close() override { inner_.close(); }
    std::string remote_address() const override { return inner_.remote_address(); }
    std::string local_address() const override { return inner_.local_address(); }

   private:
    MemoryConn inner_;
    std::string& written_;
  };
  std::string written;
  http::serve_connection(std::make_unique<CapturedConn>(requests, written), handler);
  return written;
}

}  // namespace common::testing
