#pragma once
// The relay's own small WebSocket (RFC 6455, version 13). The client side dials a ws:// or wss://
// URL and runs the opening handshake; the gateway side takes over an HTTP upgrade request. After
// the handshake only unfragmented binary frames pass: the multiplexer puts its frames into them.
// Subprotocols, extensions, text messages, fragmentation and the closing handshake are not
// supported; both sides accept masked and unmasked frames, and control frames of any length.
//
// Frame payloads are at most 4,000,000 bytes both ways. Length fields are big-endian, as the
// standard has them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/net.h"
#include "common/random.h"

namespace tarvel::relay {

struct WebSocketTarget;

inline constexpr std::size_t kMaxWebSocketPayload = 4'000'000;
inline constexpr common::Duration kDefaultWebSocketDialTimeout = std::chrono::seconds(10);

enum WebSocketOpcode : std::uint8_t {
  kOpcodeBinary = 2,
  kOpcodeClose = 8,
  kOpcodePing = 9,
  kOpcodePong = 10,
};

// One WebSocket connection after its opening handshake.
//
// Threading: one reader (read_binary; the multiplexer's read loop) and any number of writers.
// Each frame is written whole under one write lock, so frames of concurrent writers never
// interleave. close() may come from any thread and wakes the reader.
class WSConn {
 public:
  // `conn` carries the frames; bytes it delivers first (the HTTP server's read-ahead) are frames
  // too. The client side masks what it writes with keys drawn from `random`.
  WSConn(std::unique_ptr<common::net::Conn> conn, bool is_client, common::RandomSource& random = common::os_random());

  // The payload of the next binary frame. Pings are answered with a pong of the same payload
  // (a failed answer is ignored) and pongs skipped, both unseen by the caller; a close frame ends
  // the stream (common::net::kEndOfStreamError; nothing is sent back). Errors: "relay: fragmented
  // frames unsupported", "relay: frame too large" (length above `limit`, refused before the
  // payload is read), "relay: unsupported opcode", or the connection's error unchanged. After an
  // error the connection is unusable.
  common::Result<common::Bytes> read_binary(std::size_t limit);

  // Writes one binary frame; write_frame() takes any opcode. "relay: payload too large" above
  // kMaxWebSocketPayload, with nothing written; otherwise the connection's error unchanged.
  common::Status write_binary(common::ByteSpan payload) { return write_frame(kOpcodeBinary, payload); }
  common::Status write_frame(std::uint8_t opcode, common::ByteSpan payload);

  // Closes the connection at once; no close frame is sent.
  void close() { conn_->close(); }

  // Payload bytes of binary frames received, and of every frame written (headers not counted).
  std::uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }

  common::net::Conn& underlying_conn() { return *conn_; }
  bool is_client() const { return is_client_; }

 private:
  static constexpr std::size_t kReadBufferBytes = 4096;

  friend common::Result<std::unique_ptr<WSConn>> dial_websocket(std::string_view, common::Duration,
                                                                const common::net::TlsClientOptions*,
                                                                common::RandomSource&);

  // Fills `out` from the read buffer, then the connection.
  common::Status read_exact(std::span<std::uint8_t> out);
  // The opening handshake of the dialling side.
  common::Status client_handshake(const WebSocketTarget& target);
  // One response line with its LF, charged to `budget` bytes.
  common::Result<std::string> read_handshake_line(std::size_t& budget);

  std::unique_ptr<common::net::Conn> conn_;
  bool is_client_;
  common::RandomSource& random_;
  std::atomic<std::uint64_t> bytes_read_ = 0;
  std::atomic<std::uint64_t> bytes_written_ = 0;
  std::mutex write_mutex_;  // held for each whole frame

  // The reader's buffer; used by the reader only.
  common::Bytes buffer_ = common::Bytes(kReadBufferBytes);
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

// What a ws:// or wss:// URL asks for.
struct WebSocketTarget {
  bool tls = false;
  std::string host;         // to dial: the host name or address, without brackets
  std::uint16_t port = 0;   // the URL's port, else 80 (ws) or 443 (wss)
  std::string host_header;  // the host as written, with its port only when the URL has one
  std::string request_target;  // the escaped path ("/" when empty), then "?" and the raw query
};

// Errors: the URL parser's own, "relay: unsupported ws scheme %q" (Go quoting), "relay: bad ws
// port %q".
common::Result<WebSocketTarget> parse_websocket_url(std::string_view url);

// Dials `url` (timeout <= 0: 10 s, for connecting and TLS together; TLS settings from `tls` or
// the defaults, TLS 1.2 at least) and runs the client handshake: a random 16-byte key, the
// upgrade request in one write, a status line holding "101" ("relay: ws handshake failed: %s"
// with the trimmed line otherwise) and a Sec-WebSocket-Accept equal to compute_accept(key)
// ("relay: bad Sec-WebSocket-Accept"). A response header over 64 KiB fails with "relay: ws
// handshake response too large". The connection is closed when the handshake fails.
common::Result<std::unique_ptr<WSConn>> dial_websocket(std::string_view url, common::Duration timeout,
                                                       const common::net::TlsClientOptions* tls = nullptr,
                                                       common::RandomSource& random = common::os_random());

// The gateway side: checks the request ("relay: not websocket upgrade" unless Connection holds
// "Upgrade" and Upgrade holds "websocket"; "relay: missing Sec-WebSocket-Key"), takes the
// connection over and writes the 101 answer in one write. The method, version, Host and Origin
// are not checked. The caller answers an error with HTTP 400 (nothing was taken over then).
common::Result<std::unique_ptr<WSConn>> accept_websocket(common::http::Exchange& exchange);

// Base64 of SHA-1 over the key and the standard's GUID.
std::string compute_accept(std::string_view key);

// True when a value of header `name`, split at commas and trimmed of spaces, holds `word` in any
// letter case.
bool header_contains(const common::http::Headers& headers, std::string_view name, std::string_view word);

}  // namespace tarvel::relay
