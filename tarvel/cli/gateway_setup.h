#pragma once
// The pieces the gateway command assembles before it serves: the listen port it picks, the URL it
// advertises, the name and map entries it broadcasts, and the state file it leaves for operators.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net.h"
#include "tarvel/relay/announce.h"

namespace tarvel::cli {

struct PickedListener {
  std::unique_ptr<common::net::Listener> listener;  // open: the gateway serves on it as it is
  std::string address;                              // host ":" port, "[" host "]:" port for IPv6
};

// The first port from `lowest` to `highest` that takes a listener on `host` (with TLS when `tls` is
// given). A lowest port of 0 or less becomes 1, a highest below the lowest becomes the lowest; ports
// above 65535 are not tried. The listener stays open and is handed to the caller, so nobody can take
// the port before the gateway serves on it. Errors: "no free gateway ports on %s in range %d-%d"
// (host and adjusted bounds); a certificate or key file that does not load fails at once with the
// loader's error.
common::Result<PickedListener> pick_first_free(std::string_view host, std::int64_t lowest, std::int64_t highest,
                                               const common::net::TlsServerFiles* tls);

// The first IPv4 address (dotted) of the first interface that is up and not loopback, interfaces in
// the system's order; IPv4-mapped IPv6 addresses count, other IPv6 addresses never do. Empty when
// there is none or the interfaces cannot be listed.
std::string first_non_loopback_ip();

// The URL the gateway advertises when -advertise is blank: "ws" (or "wss" with TLS) "://" host ":"
// port, then the trimmed WebSocket path. The host is the trimmed listen host; for an empty, "0.0.0.0"
// or "::" one, `interface_ip`; when that is empty too, the host of `listen_address`. The port is
// that of `listen_address`, "443" when it has none. An IPv6 host is bracketed, so the URL parses.
std::string advertised_url(bool tls, std::string_view listen_host, std::string_view listen_address,
                           std::string_view ws_path, std::string_view interface_ip);

// The machine's host name, trimmed; empty when it cannot be read.
std::string machine_host_name();

// The display name of the automatic map entry: `machine_name` trimmed when not empty; else for a
// non-blank host "Tarvel-Relay-" and the trimmed host with "." and ":" replaced by "-"; else
// "Tarvel-Relay".
std::string default_relay_name(std::string_view host, std::string_view machine_name);

// "name=host" pieces of a comma list: the first "=" may be neither the first nor the last
// character, name and host (later "=" belong to it) are trimmed and must not be empty; other pieces
// are skipped. Flags are 0.
std::vector<relay::GatewayMapEntry> parse_gateway_map_pairs(std::string_view text);

struct GatewayState {
  std::string listen_addr{};
  std::string advertise_url{};
  std::string ws_path{};
  common::Time started_at{};      // written as given (the command passes local time), whole seconds
  std::string gateway_node_id{};  // left out when empty
};

// The state file's text: two-space indented, keys in the order above, no final line feed.
std::string encode_gateway_state(const GatewayState& state);

// Writes the file (mode 0644), creating its directory (0755). A failure is printed on `out` ("gateway
// state write failed path=%s err=%v") and the command goes on. (The record holds only text, so its
// encoding cannot fail.)
void write_gateway_state(const std::filesystem::path& path, const GatewayState& state, std::ostream& out);

}  // namespace tarvel::cli
