/*
 * Turns address text and raw bytes into one 16-byte form and back, classifies addresses, and
 * splits and joins host and port texts. v4, from_bytes and parse all store IPv4 behind the same
 * twelve-byte prefix, so equality is a plain byte comparison and the classifiers choose their IPv4
 * or IPv6 rule by that prefix. Splitting and joining work on text alone, so a host may be a name
 * and a port stays unchecked until parse_port reads it.
 */
#include "common/net_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace common::net {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error address_error(std::string_view text, std::string_view why) {
  return Error(fmt::format("address {}: {}", text, why));
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::from_bytes(ByteSpan bytes) {
  if (bytes.size() == 4) return v4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (bytes.size() != 16) return std::nullopt;
  IpAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than 45 characters.
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buffer, raw) != 1) return std::nullopt;
    return v4(raw[0], raw[1], raw[2], raw[3]);
  }
  if (::inet_pton(AF_INET6, buffer, raw) != 1) return std::nullopt;
  return from_bytes(ByteSpan(raw, 16));
}

bool IpAddress::is_v4() const { return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin()); }

std::array<std::uint8_t, 4> IpAddress::v4_bytes() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IpAddress::is_unspecified() const {
  return *this == IpAddress() || *this == v4(0, 0, 0, 0);
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes_[12] == 127;
  IpAddress one;
  one.bytes_[15] = 1;
  return *this == one;
}

bool IpAddress::is_multicast() const { return is_v4() ? (bytes_[12] & 0xf0) == 0xe0 : bytes_[0] == 0xff; }

bool IpAddress::is_link_local_unicast() const {
  if (is_v4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The mask keeps the top two bits of the second byte: 0xbf gives 0x80, so febf is inside, while
  // 0xc0 gives 0xc0 and fec0 is outside.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::is_global_unicast() const {
  return *this != v4(255, 255, 255, 255) && !is_unspecified() && !is_loopback() && !is_multicast() &&
         !is_link_local_unicast();
}

std::string IpAddress::to_string() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  std::array<std::uint16_t, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = std::uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of zero groups, the first one on a tie; a single zero group stays "0".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  // 8 is past the last group, so the loop below never meets best_start and prints each zero group
  // as 0.
  if (best_length < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Leaves i on the run's last group; the loop's own step moves past it. In 2001:db8::1 the
      // run starts at 2 with length 5, so i becomes 6, then 7.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Result<HostPort> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  // Also turns away empty text, which text.front() below relies on.
  if (colon == std::string_view::npos) return std::unexpected(address_error(text, "missing port in address"));
  std::string_view host;
  std::size_t host_from = 0, port_guard_from = 0;
  if (text.front() == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return std::unexpected(address_error(text, "missing ']' in address"));
    if (end + 1 == text.size()) return std::unexpected(address_error(text, "missing port in address"));
    // The last colon must directly follow the bracket. In [::1]:1:2 the bracket closes at 4 and
    // the last colon is at 7, so the colon at 5 means too many; in [::1]x:1 an x stands at 5, so
    // the port counts as missing.
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return std::unexpected(address_error(text, "too many colons in address"));
      return std::unexpected(address_error(text, "missing port in address"));
    }
    host = text.substr(1, end - 1);
    host_from = 1;
    port_guard_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(address_error(text, "too many colons in address"));
    }
  }
  // For a bracketed host this search starts after the opening bracket and the next one after the
  // closing bracket, so the legal pair is passed over and a further bracket is refused.
  if (text.find('[', host_from) != std::string_view::npos) {
    return std::unexpected(address_error(text, "unexpected '[' in address"));
  }
  if (text.find(']', port_guard_from) != std::string_view::npos) {
    return std::unexpected(address_error(text, "unexpected ']' in address"));
  }
  return HostPort{host, text.substr(colon + 1)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  const fmt::format_int digits(port);
  return join_host_port(host, std::string_view(digits.data(), digits.size()));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so value can't overflow and the range test can wait until
  // after the loop.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return std::uint16_t(value);
}

}  // namespace common::net
