// NAT-PMP (RFC 6886) towards the default gateway, and how the gateway and the machine's private
// address are found.

#include <array>
#include <cstdint>

#include "common/strings.h"
#include "tarvel/p2p/nat.h"
#include "tarvel/p2p/nat_udp.h"

namespace tarvel::p2p {

namespace {

// Splits on spaces, tabs and carriage returns. A run of separators counts as one, so the padded
// columns of a route listing give no empty fields. The views point into `line` and last only as
// long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // `i == start` happens when only trailing separators were left; pushing then would add an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Hands each trimmed, non-blank line to `visit` until `visit` returns true, which is how the two
// gateway parsers stop at their first match. A last line without '\n' must be removed by its size:
// npos + 1 wraps to 0 and the loop would never end.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = common::trim_space(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && visit(line)) return;
  }
}

std::optional<common::net::IpAddress> ipv4_of(std::string_view text) {
  const auto ip = common::net::IpAddress::parse(text);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return ip;
}

// One to eight hex digits.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  // Eight digits of four bits fill the 32-bit value exactly, so the shift below never pushes a set
  // bit out.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// High byte first: 0x6F, 0x1C gives 0x6F1C, which is 28444. The caller must have checked that two
// bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match (31 & 0xF0 is
// 16) and 172.32 does not. The address must be IPv4; `local_private_ipv4` checks that first.
bool is_private_v4(const common::net::IpAddress& ip) {
  const auto b = ip.v4_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

std::string parse_gateway_from_text(std::string_view text) {
  std::string gateway;
  for_each_line(text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = fields_of(line);
    // The bound leaves out the last field, so a line ending in "via" is not read past its end.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (!common::equal_fold_ascii(fields[i], "via")) continue;
      // When the word after "via" is no IPv4 address, such as fe80::1, the line still gets its
      // chance in the search below.
      if (const auto ip = ipv4_of(fields[i + 1])) {
        gateway = ip->to_string();
        return true;
      }
    }
    if (line.find("default") == std::string_view::npos && line.find("0.0.0.0") == std::string_view::npos) {
      return false;
    }
    for (std::string_view field : fields) {
      const auto ip = ipv4_of(field);
      if (ip && !ip->is_loopback() && !ip->is_unspecified()) {
        gateway = ip->to_string();
        return true;
      }
    }
    return false;
  });
  return gateway;
}

std::string parse_kernel_route_gateway(std::string_view table) {
  constexpr std::uint32_t kRouteUp = 0x1;
  constexpr std::uint32_t kRouteGateway = 0x2;
  std::string gateway;
  for_each_line(table, [&](std::string_view line) {
    // Iface Destination Gateway Flags ...: the addresses are 8 hex digits in the kernel's byte order.
    const std::vector<std::string_view> fields = fields_of(line);
    // The heading row drops out here because its second field is the word "Destination"; an
    // all-zero destination marks a default route.
    if (fields.size() < 4 || fields[1] != "00000000" || fields[2].size() != 8) return false;
    const auto address = parse_hex32(fields[2]);
    const auto flags = parse_hex32(fields[3]);
    if (!address || !flags) return false;
    // Both bits are required: flags 0003 pass, while 0001 is a route that is up but goes through
    // no gateway.
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway) || *address == 0) return false;
    // The column holds the address as the little-endian machine stored it: lowest byte first.
    const std::uint32_t a = *address;
    // "0100000A" parses to 0x0100000A; taken from the lowest byte up, that is 10, 0, 0, 1, so
    // 10.0.0.1.
    gateway = common::net::IpAddress::v4(a & 0xFF, a >> 8 & 0xFF, a >> 16 & 0xFF, a >> 24).to_string();
    return true;
  });
  return gateway;
}

std::string default_gateway_ipv4(const NatEnvironment& env) {
  if (env.getenv) {
    if (const auto value = env.getenv("TARVEL_GATEWAY_IPV4")) {
      // A non-blank value wins even if it is no address, and the route sources are then not asked.
      // A blank one counts as unset.
      if (const std::string_view trimmed = common::trim_space(*value); !trimmed.empty()) return std::string(trimmed);
    }
  }
  if (env.kernel_routes) {
    if (const auto table = env.kernel_routes()) {
      if (std::string gateway = parse_kernel_route_gateway(*table); !gateway.empty()) return gateway;
    }
  }
  if (env.ip_route_output) {
    if (const auto output = env.ip_route_output(); output && !output->empty()) return parse_gateway_from_text(*output);
  }
  return {};
}

std::string local_private_ipv4(const NatEnvironment& env) {
  if (!env.interfaces) return {};
  auto listed = env.interfaces();
  if (!listed) return {};
  for (const NatInterfaceAddress& entry : *listed) {
    // The IPv4 check has to stay ahead of `is_private_v4`, which reads the four address bytes
    // without checking.
    if (!entry.up || entry.loopback || !entry.ip.is_v4()) continue;
    if (is_private_v4(entry.ip)) return entry.ip.to_string();
  }
  return {};
}

common::Result<std::uint16_t> parse_nat_pmp_map_answer(common::ByteSpan answer) {
  // Version 0, opcode 130 (the answer to "map TCP"), result 0; the mapped port at bytes 10-11.
  if (answer.size() < 12 || answer[1] != 130 || be16(&answer[2]) != 0) return common::fail("nat-pmp map failed");
  return be16(&answer[10]);
}

common::Result<common::net::IpAddress> parse_nat_pmp_address_answer(common::ByteSpan answer) {
  if (answer.size() < 12 || answer[1] != 128 || be16(&answer[2]) != 0) return common::fail("nat-pmp extip failed");
  return common::net::IpAddress::v4(answer[8], answer[9], answer[10], answer[11]);
}

// Runs two exchanges over one socket, the mapping first and the external address second, so a
// refused mapping ends the attempt before the address is asked for.
common::Result<NatMappingInfo> try_nat_pmp(const NatEnvironment& env, std::string_view internal_ip,
                                           std::uint16_t port, common::Duration lease) {
  const std::string gateway = default_gateway_ipv4(env);
  if (gateway.empty()) return common::fail("default gateway not found");
  auto socket = nat_detail::UdpSocket::open(*env.clock, kNatPmpWait);
  if (!socket) return common::fail(socket.error());

  // Whole seconds, sent high byte first below: 30 minutes is 1800, or 0x00000708, and goes out as
  // 0, 0, 7, 8.
  const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lease).count());
  // The port appears twice, as the internal port and as the external port wished for. The router
  // may grant another one, so the result takes the external port from the answer.
  const std::array<std::uint8_t, 12> map_request = {
      0, 2, 0, 0,  // version 0, map TCP, reserved
      static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
      static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
      static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
      static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
  if (auto sent = socket->send_to(gateway, env.nat_pmp_port, map_request); !sent) return common::fail(sent.error());
  std::array<std::uint8_t, 16> map_answer{};
  auto got = socket->receive(map_answer);
  if (!got) return common::fail(got.error());
  // Only the bytes received are parsed; a short datagram then fails the size check instead of
  // being read together with the buffer's zeros.
  auto external_port = parse_nat_pmp_map_answer(common::ByteSpan(map_answer).first(*got));
  if (!external_port) return common::fail(external_port.error());

  // Version 0, opcode 0: the request for the external address.
  const std::array<std::uint8_t, 2> address_request = {0, 0};
  if (auto sent = socket->send_to(gateway, env.nat_pmp_port, address_request); !sent) {
    return common::fail(sent.error());
  }
  std::array<std::uint8_t, 12> address_answer{};
  got = socket->receive(address_answer);
  if (!got) return common::fail(got.error());
  auto external_ip = parse_nat_pmp_address_answer(common::ByteSpan(address_answer).first(*got));
  if (!external_ip) return common::fail(external_ip.error());
  return NatMappingInfo{
      .external_ip = external_ip->to_string(),
      .internal_ip = std::string(internal_ip),
      .external_port = *external_port,
      .internal_port = port,
      .protocol = "TCP",
      .expires_at = (env.clock->now() + lease).local(),
      .gateway = gateway};
}

}  // namespace tarvel::p2p
