#pragma once
// Where the merchant service may send its webhooks. A merchant names the URL, so unchecked any
// merchant key could make the service post to the hosts behind it (the node's RPC, a cloud
// metadata address, an admin page on loopback). Two checks keep deliveries on the public
// internet: the URL must be an absolute http or https URL with a host when the endpoint is
// registered, and at each delivery every address the host resolves to is judged just before the
// connection to it is made (common/http_client.h ConnectCheck), so a name that resolves anew to an
// inner address is still refused. An operator whose receivers live on an inner network allows that
// network by setting (Config::webhook_allow_networks). A URL whose host is itself an address, or a
// loopback name, is judged once more at registration, so that an endpoint no delivery could reach is
// refused in the answer instead of being accepted and dropped.
//
// Pure functions; any number of threads may call them at once.

#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/net_addr.h"
#include "tarvel/merchant/service/client_address.h"

namespace tarvel::merchant {

inline constexpr std::string_view kWebhookURLError = "webhook url must be an absolute http or https url";

// Refuses, with kWebhookURLError, a URL that is not absolute, whose scheme is not http or https (in
// any case) or that names no host. The URL is judged exactly as given (surrounding blanks make it
// invalid), since that text is what deliveries use.
[[nodiscard]] common::Status check_webhook_url(std::string_view url);

// Refuses, with "webhook address not allowed: <host>", a URL (already passed by check_webhook_url)
// whose host is an IPv4 or bracketed IPv6 address that is neither global unicast nor in `allowed`,
// or the name localhost (also with a trailing dot, or any name below .localhost, which always means
// this machine) while neither 127.0.0.1 nor ::1 is in `allowed`. The host is named as the URL writes
// it, without brackets. Other names pass: what they resolve to is judged at each delivery.
[[nodiscard]] common::Status check_webhook_host(std::string_view url, const TrustedProxies& allowed);

// True for a global unicast address: an IPv4 address (plain or IPv4-mapped) outside "this network"
// 0/8, private 10/8, 172.16/12 and 192.168/16, shared 100.64/10, loopback 127/8, link-local
// 169.254/16, the protocol, documentation, relay and benchmark blocks (192.0.0/24, 192.0.2/24,
// 192.88.99/24, 198.18/15, 198.51.100/24, 203.0.113/24), multicast and reserved 224/3; an IPv6
// address inside 2000::/3 but outside its special blocks 2001::/23, 2001:db8::/32 and 6to4
// 2002::/16 (which carries an IPv4 address of any kind). Every other IPv6 address (loopback,
// unspecified, unique-local, link-local, multicast, NAT64, IPv4-compatible) is not.
bool is_global_unicast_address(const common::net::IpAddress& address);

// Marks the connect check's refusal, so a delivery can tell it from the receiver's own failures.
inline constexpr common::Sentinel kWebhookAddressRefused{"webhook address refused"};

// The connect check of webhook deliveries: an address passes when it is global unicast or lies in
// `allowed`; any other, and text that is no IP address, fails with "webhook address not allowed:
// <address>", marked kWebhookAddressRefused. REQUIRES: `allowed` outlives the check.
common::http::ConnectCheck webhook_connect_check(const TrustedProxies& allowed);

}  // namespace tarvel::merchant
