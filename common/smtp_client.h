#pragma once
// A small SMTP sender: one message from one sender to one recipient, over libcurl (which stays
// inside smtp_client.cpp).
//
// The exchange: greeting, EHLO; STARTTLS whenever the server offers it, with the server's
// certificate checked against its host name, then EHLO again; AUTH PLAIN (no authorisation
// identity, the initial response sent with the command) when a user is given; MAIL FROM, RCPT TO,
// DATA with the message, QUIT. The message goes out as given, byte for byte: no header is added
// and line ends are not rewritten; only a line that begins with "." gets the second "." the
// protocol asks for, and the final "." line follows.
//
// Safety:
//   - credentials go only over TLS or to a server on this machine (a loopback address or
//     "localhost"): to any other server, a session without STARTTLS fails before AUTH;
//   - a sender or recipient holding a carriage return, a line feed or a NUL byte is refused
//     before anything connects (it would end the command and start another);
//   - proxies named in the environment are not used.
//
// Threading: send() may be called from any number of threads at once; it blocks its caller for
// at most the time-out.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace common::smtp {

inline constexpr int kDefaultPort = 587;

// A sender or recipient that holds CR, LF or NUL.
inline constexpr Sentinel kLineBreakInAddressError{"smtp: address must not contain CR, LF or NUL"};

struct Server {
  std::string host;  // a name or a literal address (IPv6 without brackets)
  int port = 0;      // kDefaultPort when 0
  // Authenticates with AUTH PLAIN when not blank.
  std::string_view user{};
  std::string_view password{};
  // PEM certificates to trust instead of the system's roots; empty: the system's roots.
  std::string_view ca_pem{};
  // Tests only: "host:port" to connect to in place of the server's own address. The server's host
  // stays the name that is checked against its certificate and that decides whether it is local.
  std::string_view connect_to{};
  // The whole session: connect, TLS, every command and the message. Zero or less: no limit.
  Duration timeout = std::chrono::seconds(30);
};

struct Mail {
  std::string_view from;
  std::string_view to;
  std::string_view message;  // the header lines, an empty line and the body, as sent
};

// kLineBreakInAddressError for an address that may not be sent; nothing otherwise.
[[nodiscard]] Status check_address(std::string_view address);

// Sends the mail. Errors: kLineBreakInAddressError (checked first, nothing connects); "smtp: port
// <n> out of range"; "smtp <host:port>: <reason>" for anything the session meets, among them
// "smtp <host:port>: the session has no TLS, and credentials go only over TLS or to this machine"
// (the server offered no STARTTLS, or refused it).
[[nodiscard]] Status send(const Server& server, const Mail& mail);

}  // namespace common::smtp
