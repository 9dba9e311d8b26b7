#pragma once
// Blocking byte-stream connections, plain TCP or TLS over TCP, for code that gives each connection a
// task of its own (peer connections, relay sessions, HTTP requests). Asio and OpenSSL stay inside
// net.cpp; this header is all callers see.
//
// A connection is closed by close(), which may come from any thread at any time and wakes every
// blocked read and write. There are no timeouts on reads and writes: an owner that needs one
// closes the connection when its own deadline passes (the HTTP server does this on its clock).
// Plain connections are read and written by the calling threads with blocking system calls; a TLS
// connection runs its engine on an I/O thread of its own, to which each call hands its work.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/duration.h"
#include "common/error.h"

namespace common::net {

// The peer ended the stream in order ("EOF"). A sentinel: test with is().
inline constexpr Sentinel kEndOfStreamError{"EOF"};
// A read or write on a connection that this side closed ("use of closed network connection").
inline constexpr Sentinel kClosedConnectionError{"use of closed network connection"};
// Marks on Listener::listen's errors: every error of the socket itself (not of a TLS file) is
// kListenError, and one whose address another socket holds is also kAddressInUseError.
inline constexpr Sentinel kListenError{"listen tcp"};
inline constexpr Sentinel kAddressInUseError{"address already in use"};

// A connected byte stream.
//
// Threading: one reader (read_some, read_full) and one writer (write_all) may run at the same time
// on different threads; two readers or two writers at once must be serialised by the caller.
// close() and the address queries are safe from any thread. Destroy a connection only when no
// other thread uses it any more.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads between 1 and out.size() bytes. Fails with kEndOfStreamError when the peer ended the
  // stream, kClosedConnectionError after close(), or the transport's error. REQUIRES: !out.empty().
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Fills `out` completely (io.ReadFull): kEndOfStreamError when the stream ends before the first
  // byte, common::kUnexpectedEofError when it ends part-way, else the errors of read_some().
  virtual Status read_full(std::span<std::uint8_t> out) = 0;
  // Writes the pieces in order as one gathered write; on failure an unknown prefix was sent.
  virtual Status write_all(std::span<const ByteSpan> pieces) = 0;
  Status write_all(ByteSpan data) { return write_all(std::span<const ByteSpan>(&data, 1)); }
  // Closes at once (no TLS close_notify): pending and later reads and writes fail with
  // kClosedConnectionError. Idempotent.
  virtual void close() = 0;

  // True once the peer has ended its side (or the connection failed), seen without reading: for a
  // writer that reads nothing, such as a streamed answer, to notice a client that left before its
  // next write would. False when it cannot tell (TLS, relay streams).
  virtual bool peer_closed() const { return false; }

  // "ip:port" of each end ("[::1]:443" for IPv6); fixed texts for connections that are not
  // sockets (relay streams).
  virtual std::string remote_address() const = 0;
  virtual std::string local_address() const = 0;
};

// read_full made of read_some calls, for connections without a faster way: kEndOfStreamError before
// the first byte, common::kUnexpectedEofError part-way, else read_some's error.
Status read_full_by_parts(Conn& conn, std::span<std::uint8_t> out);

// ---- addresses ----

// IP addresses and "host:port" texts: common/net_addr.h; loopback checks: common/loopback.h.

// ---- dialling ----

struct TlsClientOptions {
  // The name checked against the certificate and sent as SNI; empty: the dialled host.
  std::string server_name;
  // Accepts any certificate. For tests and operators who pin gateways by other means.
  bool insecure_skip_verify = false;
  // PEM certificates to trust instead of the system's roots; empty: the system's roots.
  std::string ca_pem;
};

// Opens a TCP connection to host:port (a literal address or a name resolved by the system) and,
// with `tls`, runs a TLS client handshake (TLS 1.2 or later) over it. `timeout` covers resolving,
// connecting and the handshake together; a zero or negative value means no limit. Errors:
// "dial tcp <host:port>: <cause>" for the connection, "tls: <cause>" for the handshake,
// "dial tcp <host:port>: i/o timeout" when the time runs out.
Result<std::unique_ptr<Conn>> dial(std::string_view host, std::uint16_t port, Duration timeout,
                                   const TlsClientOptions* tls = nullptr);

// Both ends of a connected local stream socket pair (no network), each read and written with
// blocking calls like a plain TCP connection; both addresses read "socketpair". Errors: the
// system's.
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> socket_pair();

// ---- listening ----

struct TlsServerFiles {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
};

// Which of the addresses a listening name resolved to (literal addresses, in the resolver's order)
// a listener binds: the first IPv4 address, else the first. So a name that resolves to both
// loopbacks ("localhost" where the hosts file lists ::1 too) is listened on at 127.0.0.1 whatever
// order the resolver gives, as clients that try 127.0.0.1 first expect. REQUIRES: !resolved.empty().
std::size_t preferred_listen_address(std::span<const std::string> resolved);

// A listening TCP socket. With TLS files, every accepted connection starts its server handshake at
// once, without holding up accept(); its first read or write waits for the outcome (a failed
// handshake fails that operation).
//
// Threading: accept() runs on one thread at a time; close() from any thread ends a blocked accept.
class Listener {
 public:
  virtual ~Listener() = default;

  // Listens on "host:port" (port 0 picks a free port; an empty host listens on every IPv4 address;
  // a name on the address preferred_listen_address picks among those it resolves to).
  // Errors: "listen tcp <address>: <cause>" (kListenError; kAddressInUseError too when the address
  // is taken), or the certificate or key file's load error.
  static Result<std::unique_ptr<Listener>> listen(std::string_view address, const TlsServerFiles* tls = nullptr);

  // Waits for the next connection. Fails with kClosedConnectionError once close() was called.
  virtual Result<std::unique_ptr<Conn>> accept() = 0;
  virtual void close() = 0;
  // The bound address, with the real port when port 0 was asked for.
  virtual std::string address() const = 0;
  virtual std::uint16_t port() const = 0;
};

}  // namespace common::net
