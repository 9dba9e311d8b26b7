#pragma once
// Texts derived from a peer's address: the keys of hard bans and network groups, the host that
// decides trust and own-address tests, and whether an address may be dialled at all. Each is a
// pure function of its text; none resolves a name.

#include <string>
#include <string_view>

namespace tarvel::p2p {

// The host a seed or peer text names, for comparing with the configured seeds: the text trimmed of
// white space, then its host part when it splits into a non-empty host and a port (ports differ
// between a seed and the peer it became), else the whole trimmed text.
std::string seed_host_of(std::string_view text);

// The /24 range of an IPv4 (or IPv4-mapped) peer as "a.b.c" (the host part of "host:port", or the
// whole untrimmed text when it does not split); "" for IPv6 peers and for anything not an IP.
std::string ip24_of(std::string_view text);

// The network group of an address, for spreading outbound peers: "v4:a.b.0.0/16" for IPv4,
// "v6:2001:db8::/32" (first two groups) for IPv6, the host in lower case for a name; "" for an
// empty host. The text is trimmed; when it does not split into host and port it is the host.
std::string net_group_key(std::string_view text);

// Trimmed, without one leading '[', one trailing ']', and without a zone (from the first '%').
std::string normalize_host_only(std::string_view text);

// normalize_host_only of the host of the trimmed text, or of the whole text when it does not split
// or its host is empty.
std::string host_of_addr(std::string_view text);

// True when `text` is "host:port" whose host is a literal IP address (no name, no zone) that is
// global unicast in the common::net::IpAddress sense: private ranges count, loopback, unspecified, multicast,
// link-local and broadcast do not. The port text is not checked.
bool is_dialable_ip_port(std::string_view text);

// True when `text` is "host:port" whose host is a literal IP address (no name, no zone), of any
// range, and whose port is a port number (common::net::parse_port): an address that can be dialled as it is.
bool is_ip_port(std::string_view text);

}  // namespace tarvel::p2p
