#pragma once
// IP addresses and "host:port" texts with the rules peers and stored records have always used:
// an IPv4 address is the same address as its IPv4-mapped IPv6 form, texts are canonical (dotted
// decimal for IPv4, the shortest RFC 5952 form for IPv6), and host and port split at the last colon
// with an IPv6 host in square brackets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace common::net {

// An IPv4 or IPv6 address, held as 16 bytes (IPv4 in its IPv4-mapped form ::ffff:a.b.c.d).
class IpAddress {
 public:
  IpAddress() = default;  // ::
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // 4 bytes (IPv4) or 16 bytes; nullopt for any other length.
  static std::optional<IpAddress> from_bytes(ByteSpan bytes);
  // A literal IPv4 (dotted decimal, no leading zeros) or IPv6 address (an IPv4 tail allowed); no
  // zone, no brackets, no white space. nullopt for anything else, host names included.
  static std::optional<IpAddress> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // IPv4 or IPv4-mapped.
  bool is_v4() const;
  // The four IPv4 bytes. REQUIRES: is_v4().
  std::array<std::uint8_t, 4> v4_bytes() const;

  bool is_unspecified() const;        // 0.0.0.0, ::
  bool is_loopback() const;           // 127.0.0.0/8, ::1
  bool is_multicast() const;          // 224.0.0.0/4, ff00::/8
  bool is_link_local_unicast() const; // 169.254.0.0/16, fe80::/10
  // None of the above and not 255.255.255.255; private ranges count as global.
  bool is_global_unicast() const;

  // Dotted decimal for IPv4 and IPv4-mapped addresses; otherwise lower-case hex groups without
  // leading zeros and the longest run (the first of equal runs) of two or more zero groups as "::".
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct HostPort {
  std::string_view host;  // brackets removed
  std::string_view port;  // unchecked text
};

// Splits "host:port", "[v6host]:port" or ":port" at the last colon. Errors, each prefixed with
// "address <text>: ": "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address". The views point into `text`.
Result<HostPort> split_host_port(std::string_view text);

// "host:port", with the host in square brackets when it holds a colon: the inverse of split_host_port.
std::string join_host_port(std::string_view host, std::string_view port);
std::string join_host_port(std::string_view host, std::uint16_t port);

// A decimal port 0..65535 (no sign, no other characters); nullopt otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace common::net
