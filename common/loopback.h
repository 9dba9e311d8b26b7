#pragma once
// Whether an address names this machine's loopback, for services that listen or answer only there
// (the node's read-only RPC, the dashboards, the companion, merchantd). Literal addresses are judged
// as written and no name is resolved: only the exact name "localhost" counts as loopback.

#include <string_view>

namespace common::net {

// True when `host` is a literal loopback address: IPv4 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
// Names (even "localhost") are not resolved and give false.
bool is_loopback_ip(std::string_view host);

// Whether "host:port" names a loopback host: a literal loopback IP address or exactly "localhost".
// An address without a port, and an empty host (":28555"), is not loopback.
bool is_loopback_addr(std::string_view addr);

// Whether a Host header value names loopback, with or without a port: "127.0.0.1:28555", "[::1]",
// "localhost" and so on.
bool host_header_is_loopback(std::string_view host);

}  // namespace common::net
