/*
 * Decides where webhooks may go, in two stages that share one address rule. At registration
 * check_webhook_url judges the form of the URL, then check_webhook_host judges a host that is an
 * address or a loopback name. At delivery the function returned by webhook_connect_check judges
 * each address it is handed. Both stages accept an address that is_global_unicast_address passes
 * or that the operator's list contains, so a change to that rule must reach both.
 */
#include "tarvel/merchant/payments/webhook_destinations.h"

#include <array>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

struct Block4 {
  std::array<std::uint8_t, 4> base;
  int bits;
};

// The IPv4 blocks that are not global unicast; 224.0.0.0/3 covers multicast, the reserved 240/4
// and the broadcast address.
constexpr std::array<Block4, 14> kNonGlobal4 = {{
    {{0, 0, 0, 0}, 8},
    {{10, 0, 0, 0}, 8},
    {{100, 64, 0, 0}, 10},
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24},
    {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 3},
}};

bool in_block(std::span<const std::uint8_t> address, std::span<const std::uint8_t> base, int bits) {
  for (int i = 0; i < bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if ((address[byte] & mask) != (base[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

common::Status check_webhook_url(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return common::fail(kWebhookURLError);
  const auto scheme = parsed->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return common::fail(kWebhookURLError);
  }
  return {};
}

common::Status check_webhook_host(std::string_view url, const TrustedProxies& allowed) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return common::fail(kWebhookURLError);
  const auto refused = [](std::string_view host) { return common::fail("webhook address not allowed: {}", host); };
  const auto reachable = [&](std::string_view address) {
    const auto ip = common::net::IpAddress::parse(address);
    return ip && (is_global_unicast_address(*ip) || allowed.contains(*ip));
  };
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      const std::string address = parsed->host_ipv4_address().to_string();
      return reachable(address) ? common::Status{} : refused(address);
    }
    case boost::urls::host_type::ipv6: {
      const std::string address = parsed->host_ipv6_address().to_string();
      return reachable(address) ? common::Status{} : refused(address);
    }
    case boost::urls::host_type::name: {
      const std::string name = common::to_lower(parsed->host());
      // The leading dot in the suffixes lets "notlocalhost" pass while "shop.localhost" is caught.
      const bool loopback_name = name == "localhost" || name == "localhost." || name.ends_with(".localhost") ||
                                 name.ends_with(".localhost.");
      if (loopback_name && !reachable("127.0.0.1") && !reachable("::1")) return refused(parsed->host());
      return {};
    }
    default:
      return {};
  }
}

bool is_global_unicast_address(const common::net::IpAddress& address) {
  if (address.is_v4()) {
    const auto v4 = address.v4_bytes();
    for (const Block4& block : kNonGlobal4) {
      if (in_block(v4, block.base, block.bits)) return false;
    }
    return true;
  }
  static constexpr std::array<std::uint8_t, 4> kGlobal{0x20, 0x00, 0, 0};        // 2000::/3
  static constexpr std::array<std::uint8_t, 4> kProtocol{0x20, 0x01, 0, 0};      // 2001::/23
  static constexpr std::array<std::uint8_t, 4> kDocumentation{0x20, 0x01, 0x0d, 0xb8};  // 2001:db8::/32
  static constexpr std::array<std::uint8_t, 4> kSixToFour{0x20, 0x02, 0, 0};     // 2002::/16
  const auto& bytes = address.bytes();
  // 2001:db8:: needs its own test: its third byte is 0x0d, outside 2001::/23, which covers only
  // 0x00 and 0x01 there. The four-byte bases suffice because no prefix here exceeds 32 bits.
  return in_block(bytes, kGlobal, 3) && !in_block(bytes, kProtocol, 23) && !in_block(bytes, kDocumentation, 32) &&
         !in_block(bytes, kSixToFour, 16);
}

common::http::ConnectCheck webhook_connect_check(const TrustedProxies& allowed) {
  // The capture is a reference, so the list is consulted afresh at each call.
  return [&allowed](std::string_view text) -> common::Status {
    const auto address = common::net::IpAddress::parse(text);
    if (address && (is_global_unicast_address(*address) || allowed.contains(*address))) return {};
    return std::unexpected(
        common::Error::marked(kWebhookAddressRefused, common::Error(fmt::format("webhook address not allowed: {}", text))));
  };
}

}  // namespace tarvel::merchant
