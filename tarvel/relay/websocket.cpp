/*
 * Opens WebSocket connections from either end and carries each binary message as a single frame.
 * dial_websocket() parses the URL, connects and runs the client handshake, while
 * accept_websocket() checks an upgrade request, takes its connection over and answers it; both
 * hand back a WSConn. Handshake lines and frames are read through the same buffer, so frames
 * arriving together with the handshake response aren't lost. That buffer belongs to the one reader
 * and has no lock, whereas all frames go out under the write lock, including the pongs the reader
 * sends.
 */
#include "tarvel/relay/websocket.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/parse.hpp>

#include "common/base64.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "primitives/digest.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using common::fail;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// One budget for the status line and the headers together, line ends included, so a response that
// never ends can't grow memory without bound.
constexpr std::size_t kMaxHandshakeResponseBytes = 64 * 1024;
constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;

// Folds only A to Z, so the result doesn't depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// XORs `data` in place with the 4-byte key repeated from offset 0, eight bytes at a time.
void apply_mask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key) {
  std::uint8_t wide[8];
  // Holds the key twice. Loading key and data alike with memcpy pairs the same bytes on either
  // byte order and needs no alignment.
  for (int i = 0; i < 8; ++i) wide[i] = key[i % 4];
  std::uint64_t key64;
  std::memcpy(&key64, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    word ^= key64;
    std::memcpy(data.data() + i, &word, 8);
  }
  // `i` is a multiple of 8 here, so the key starts over at key[0]. Of 13 bytes, the loop above
  // takes eight and this one the last five, with key[0] to key[3] and key[0] again.
  for (; i < data.size(); ++i) data[i] ^= key[i % 4];
}

}  // namespace

// ---- WSConn ----

WSConn::WSConn(std::unique_ptr<common::net::Conn> conn, bool is_client, common::RandomSource& random)
    : conn_(std::move(conn)), is_client_(is_client), random_(random) {}

// An end of stream keeps its own error when this call has no bytes yet; once it has some, it
// becomes kUnexpectedEofError, so a caller can tell a finished stream from a cut one.
common::Status WSConn::read_exact(std::span<std::uint8_t> out) {
  if (out.empty()) return {};  // an empty payload: nothing to copy, and no memory to copy into
  const std::size_t buffered = std::min(out.size(), buffer_end_ - buffer_begin_);
  std::memcpy(out.data(), buffer_.data() + buffer_begin_, buffered);
  buffer_begin_ += buffered;
  std::size_t got = buffered;
  if (got == out.size()) return {};
  // A long read goes straight into the caller's memory; short ones refill the buffer.
  if (out.size() - got >= buffer_.size()) {
    auto rest = conn_->read_full(out.subspan(got));
    if (!rest && got > 0 && rest.error().is(common::net::kEndOfStreamError)) return common::fail(common::kUnexpectedEofError);
    return rest;
  }
  while (got < out.size()) {
    auto n = conn_->read_some(buffer_);
    if (!n) {
      if (got > 0 && n.error().is(common::net::kEndOfStreamError)) return common::fail(common::kUnexpectedEofError);
      return std::unexpected(n.error());
    }
    // The buffer is refilled only when empty, so nothing unread is overwritten. What this call
    // doesn't need stays between buffer_begin_ and buffer_end_ for the next one.
    buffer_begin_ = 0;
    buffer_end_ = *n;
    const std::size_t take = std::min(out.size() - got, buffer_end_);
    std::memcpy(out.data() + got, buffer_.data(), take);
    buffer_begin_ = take;
    got += take;
  }
  return {};
}

common::Result<Bytes> WSConn::read_binary(std::size_t limit) {
  for (;;) {
    std::uint8_t head[2];
    if (auto read = read_exact(head); !read) return std::unexpected(read.error());
    // Checked before the opcode, so it applies to control frames as well.
    if ((head[0] & kFinBit) == 0) return fail("relay: fragmented frames unsupported");
    // Up to 125 this is the length itself; 126 and 127 say that two or eight bytes of length
    // follow. A payload of 300 bytes comes as 126, 0x01, 0x2c.
    std::uint64_t length = head[1] & 0x7f;
    if (length == 126) {
      std::uint8_t extended[2];
      if (auto read = read_exact(extended); !read) return std::unexpected(read.error());
      length = common::load_be16(extended);
    } else if (length == 127) {
      std::uint8_t extended[8];
      if (auto read = read_exact(extended); !read) return std::unexpected(read.error());
      length = common::load_be64(extended);
    }
    // Has to come before the allocation, as the peer can claim any 64-bit length. It also keeps
    // the cast to size_t below from cutting the value.
    if (length > limit) return fail("relay: frame too large");
    std::array<std::uint8_t, 4> key{};
    const bool masked = (head[1] & kMaskBit) != 0;
    if (masked) {
      if (auto read = read_exact(key); !read) return std::unexpected(read.error());
    }
    Bytes payload(static_cast<std::size_t>(length));
    if (auto read = read_exact(payload); !read) return std::unexpected(read.error());
    if (masked) apply_mask(payload, key);

    switch (head[0] & 0x0f) {
      case kOpcodeBinary:
        // The counter orders no other data, so relaxed access is enough.
        bytes_read_.fetch_add(payload.size(), std::memory_order_relaxed);
        return payload;
      case kOpcodeClose:
        return common::fail(common::net::kEndOfStreamError);
      // The pong is written on the reader's thread and waits for the write lock, so a stalled
      // writer holds up reading too.
      case kOpcodePing:
        (void)write_frame(kOpcodePong, payload);
        continue;
      case kOpcodePong:
        continue;
      default:
        return fail("relay: unsupported opcode");
    }
  }
}

common::Status WSConn::write_frame(std::uint8_t opcode, ByteSpan payload) {
  if (payload.size() > kMaxWebSocketPayload) return fail("relay: payload too large");
  // Room for the longest header: 2 fixed bytes, 8 of length and 4 of masking key.
  std::uint8_t header[14];
  std::size_t header_size = 2;
  header[0] = kFinBit | (opcode & 0x0f);
  const std::uint8_t mask_bit = is_client_ ? kMaskBit : 0;
  // Picks the shortest length form: 125 fits the second byte, 126 to 65,535 take two more bytes,
  // and 65,536 upwards take eight.
  if (payload.size() < 126) {
    header[1] = mask_bit | static_cast<std::uint8_t>(payload.size());
  } else if (payload.size() < 65536) {
    header[1] = mask_bit | 126;
    common::store_be16(header + 2, static_cast<std::uint16_t>(payload.size()));
    header_size = 4;
  } else {
    header[1] = mask_bit | 127;
    common::store_be64(header + 2, payload.size());
    header_size = 10;
  }
  // Declared outside the branch because `payload` is pointed at it and must stay valid until the
  // write is done. The copy leaves the caller's bytes unmasked.
  Bytes masked;
  if (is_client_) {
    std::array<std::uint8_t, 4> key;
    random_.fill(key);
    std::memcpy(header + header_size, key.data(), key.size());
    header_size += key.size();
    masked.assign(payload.begin(), payload.end());
    apply_mask(masked, key);
    payload = masked;
  }
  const ByteSpan pieces[] = {ByteSpan(header, header_size), payload};
  {
    // Header and payload go out under one lock; another writer's bytes between them would make the
    // peer misread every later frame.
    std::lock_guard lock(write_mutex_);
    if (auto written = conn_->write_all(pieces); !written) return written;
  }
  bytes_written_.fetch_add(payload.size(), std::memory_order_relaxed);
  return {};
}

// ---- handshakes ----

common::Result<std::string> WSConn::read_handshake_line(std::size_t& budget) {
  std::string line;
  for (;;) {
    // `budget` is the caller's and runs on from line to line. A line whose LF uses up the last
    // byte is still returned; the next call fails.
    if (budget == 0) return fail("relay: ws handshake response too large");
    --budget;
    std::uint8_t byte;
    // Reading single bytes is cheap through the buffer, and whatever follows the LF stays there.
    if (auto read = read_exact({&byte, 1}); !read) return std::unexpected(read.error());
    line.push_back(static_cast<char>(byte));
    if (byte == '\n') return line;
  }
}

common::Status WSConn::client_handshake(const WebSocketTarget& target) {
  std::array<std::uint8_t, 16> nonce;
  random_.fill(nonce);
  const std::string key = common::Base64::standard().encode(nonce);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\n\r\n",
      target.request_target, target.host_header, key);
  // No write lock is needed: dial_websocket() hasn't handed the connection out yet, so there are
  // no other writers.
  if (auto sent = conn_->write_all(common::as_bytes(request)); !sent) return sent;

  std::size_t budget = kMaxHandshakeResponseBytes;
  auto status = read_handshake_line(budget);
  if (!status) return std::unexpected(status.error());
  if (status->find("101") == std::string::npos) {
    return fail("relay: ws handshake failed: {}", common::trim_space(*status));
  }
  std::string accept;
  for (;;) {
    auto line = read_handshake_line(budget);
    if (!line) return std::unexpected(line.error());
    const std::string_view text = *line;
    // The blank line ends the response header; bytes behind it are already frames and stay in the
    // buffer.
    if (common::trim_space(text).empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(common::trim_space(text.substr(0, colon)), "Sec-WebSocket-Accept")) {
      // If the header is repeated, the last value counts.
      accept = std::string(common::trim_space(text.substr(colon + 1)));
    }
  }
  // A missing header leaves `accept` empty, which never matches the 28 characters of an encoded
  // SHA-1 digest.
  if (accept != compute_accept(key)) return fail("relay: bad Sec-WebSocket-Accept");
  return {};
}

common::Result<WebSocketTarget> parse_websocket_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("{}", parsed.error().message());
  WebSocketTarget target;
  std::string scheme(parsed->scheme());
  // Schemes ignore letter case, so "WSS" must work like "wss".
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    return fail("relay: unsupported ws scheme {}", common::quote(scheme));
  }
  target.host = parsed->host_address();
  target.host_header = parsed->encoded_host_and_port();
  target.port = target.tls ? 443 : 80;
  if (parsed->has_port()) {
    // Parsed as 16 bits, so port 70000 is an error and the cast below loses nothing.
    auto port = common::parse_uint(parsed->port(), 10, 16);
    if (!port) return fail("relay: bad ws port {}", common::quote(parsed->port()));
    target.port = static_cast<std::uint16_t>(*port);
  }
  target.request_target = parsed->encoded_path();
  if (target.request_target.empty()) target.request_target = "/";
  if (parsed->has_query()) target.request_target += "?" + std::string(parsed->encoded_query());
  return target;
}

common::Result<std::unique_ptr<WSConn>> dial_websocket(std::string_view url, common::Duration timeout,
                                                       const common::net::TlsClientOptions* tls,
                                                       common::RandomSource& random) {
  auto target = parse_websocket_url(url);
  if (!target) return std::unexpected(target.error());
  if (timeout <= common::Duration::zero()) timeout = kDefaultWebSocketDialTimeout;
  const common::net::TlsClientOptions default_tls;
  const common::net::TlsClientOptions* tls_options = target->tls ? (tls != nullptr ? tls : &default_tls) : nullptr;
  auto conn = common::net::dial(target->host, target->port, timeout, tls_options);
  if (!conn) return std::unexpected(conn.error());
  // Built before the handshake so that the response is read through the connection's own buffer.
  auto ws = std::make_unique<WSConn>(std::move(*conn), true, random);
  if (auto handshake = ws->client_handshake(*target); !handshake) {
    ws->close();
    return std::unexpected(handshake.error());
  }
  return ws;
}

common::Result<std::unique_ptr<WSConn>> accept_websocket(common::http::Exchange& exchange) {
  const common::http::Headers& headers = exchange.request().headers;
  if (!header_contains(headers, "Connection", "Upgrade") || !header_contains(headers, "Upgrade", "websocket")) {
    return fail("relay: not websocket upgrade");
  }
  // Copied out of the headers, because the key is needed again after the connection is taken over.
  const std::string key(headers.get("Sec-WebSocket-Key").value_or(""));
  if (key.empty()) return fail("relay: missing Sec-WebSocket-Key");
  // Comes after the request checks, so a refused request still has its HTTP connection for the
  // answer.
  auto conn = exchange.take_over();
  if (!conn) return std::unexpected(conn.error());
  const std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      compute_accept(key));
  if (auto sent = (*conn)->write_all(common::as_bytes(answer)); !sent) {
    (*conn)->close();
    return std::unexpected(sent.error());
  }
  return std::make_unique<WSConn>(std::move(*conn), false);
}

std::string compute_accept(std::string_view key) {
  // The key goes in as the text received, without decoding its base64.
  std::string input(key);
  input += kAcceptGuid;
  return common::Base64::standard().encode(primitives::sha1(common::as_bytes(input)));
}

bool header_contains(const common::http::Headers& headers, std::string_view name, std::string_view word) {
  for (std::string_view value : headers.values(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      // Whole words are compared: "keep-alive, Upgrade" gives "keep-alive" and "Upgrade", and
      // "Upgrades" wouldn't match. Without a comma, substr() takes all that is left and the next
      // line ends the loop.
      const std::string_view token = common::trim_space(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (ascii_iequals(token, word)) return true;
    }
  }
  return false;
}

}  // namespace tarvel::relay
