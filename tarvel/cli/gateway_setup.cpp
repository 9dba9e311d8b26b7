/*
 * Turns command options and the machine's network settings into what a gateway needs at start-up:
 * an open listener, a URL to advertise, a display name, map entries and a state file. The
 * functions share no state and meet only through their arguments. The address that comes with a
 * picked listener supplies the port for the URL, so the listener has to exist first, and the
 * interface lookup supplies the host when the listen host is a wildcard. The host name lookup
 * likewise feeds the display name. System lookups return an empty string on failure, which the
 * text builders take as a cue for their next choice.
 */
#include "tarvel/cli/gateway_setup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/net_addr.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "tarvel/cli/helpers.h"

namespace tarvel::cli {
namespace {

// As wide as the bounds it is compared with, so std::min needs no cast and the loop counter can
// step past 65535 without wrapping to 0.
constexpr std::int64_t kHighestPort = 65535;

// The dotted IPv4 form of an interface address, also of an IPv4-mapped IPv6 one.
std::string ipv4_text(const sockaddr* address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size()) ? std::string(text.data()) : "";
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return "";
    return inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text.data(), text.size()) ? std::string(text.data()) : "";
  }
  // Other address families give an empty text, which lets the caller's search go on.
  return "";
}

}  // namespace

common::Result<PickedListener> pick_first_free(std::string_view host, std::int64_t lowest, std::int64_t highest,
                                               const common::net::TlsServerFiles* tls) {
  // The order matters, because the upper bound is compared with the corrected lower one: -3 and 0
  // become 1 and 1, a range of one port.
  if (lowest <= 0) lowest = 1;
  if (highest < lowest) highest = lowest;
  for (std::int64_t port = lowest; port <= std::min(highest, kHighestPort); ++port) {
    std::string address = common::net::join_host_port(host, std::to_string(port));
    auto listener = common::net::Listener::listen(address, tls);
    if (listener) return PickedListener{std::move(*listener), std::move(address)};
    // A port that cannot be had moves on to the next; a TLS file that cannot be read ends the search.
    if (!listener.error().is(common::net::kListenError)) return std::unexpected(listener.error());
  }
  // Also reached without any attempt when the lowest port is above 65535. The upper bound is
  // printed uncapped, so a search from 65530 to 70000 names 70000.
  return common::fail("no free gateway ports on {} in range {}-{}", host, lowest, highest);
}

std::string first_non_loopback_ip() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // getifaddrs groups entries by address family; walk the interfaces in their own order instead.
  if (struct if_nameindex* names = if_nameindex()) {
    // The array ends with an entry whose index is 0. Both loops also stop once an address is
    // found, in place of an early return, so that the two lists below are freed on every path.
    for (const struct if_nameindex* name = names; found.empty() && name->if_index != 0; ++name) {
      for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be ruled out before
        // ipv4_text reads its family.
        if (entry->ifa_addr == nullptr || std::strcmp(entry->ifa_name, name->if_name) != 0) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        found = ipv4_text(entry->ifa_addr);
      }
    }
    if_freenameindex(names);
  }
  freeifaddrs(list);
  return found;
}

std::string advertised_url(bool tls, std::string_view listen_host, std::string_view listen_address,
                           std::string_view ws_path, std::string_view interface_ip) {
  auto split = common::net::split_host_port(listen_address);
  std::string host(common::trim_space(listen_host));
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = interface_ip;
    if (host.empty() && split) host = split->host;
  }
  const std::string port(split ? split->port : "443");
  return fmt::format("{}://{}{}", tls ? "wss" : "ws", common::net::join_host_port(host, port),
                     common::trim_space(ws_path));
}

std::string machine_host_name() {
  // The array starts zeroed and its last byte is kept from gethostname, because a name that is cut
  // short may come back without a terminator.
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "";
  return std::string(common::trim_space(name.data()));
}

std::string default_relay_name(std::string_view host, std::string_view machine_name) {
  if (auto name = common::trim_space(machine_name); !name.empty()) return std::string(name);
  std::string trimmed(common::trim_space(host));
  if (trimmed.empty()) return "Tarvel-Relay";
  std::ranges::replace(trimmed, '.', '-');
  std::ranges::replace(trimmed, ':', '-');
  return "Tarvel-Relay-" + trimmed;
}

std::vector<relay::GatewayMapEntry> parse_gateway_map_pairs(std::string_view text) {
  std::vector<relay::GatewayMapEntry> entries;
  for (const std::string& piece : split_csv(text)) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == piece.size()) continue;
    const std::string_view name = common::trim_space(std::string_view(piece).substr(0, eq));
    const std::string_view host = common::trim_space(std::string_view(piece).substr(eq + 1));
    // A part made only of blanks passes the position check above but trims to nothing.
    if (name.empty() || host.empty()) continue;
    // The strings are copied because both views point into a piece that dies with the loop's list.
    entries.push_back({std::string(name), std::string(host), 0});
  }
  return entries;
}

std::string encode_gateway_state(const GatewayState& state) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.begin_object()
      .field("listen_addr", state.listen_addr)
      .field("advertise_url", state.advertise_url)
      .field("ws_path", state.ws_path)
      .field("started_at", common::format_rfc3339(state.started_at))
      .field_omitempty("gateway_node_id", state.gateway_node_id)
      .end_object();
  return writer.finish().value();  // only strings: the writer cannot fail on them
}

// A bare file name has an empty parent path, so "." stands in for it. The result of creating the
// directory is dropped: if the directory is missing, the write fails too and its error is the one
// printed.
void write_gateway_state(const std::filesystem::path& path, const GatewayState& state, std::ostream& out) {
  (void)common::make_directories(path.parent_path().empty() ? "." : path.parent_path(), 0755);
  const std::string text = encode_gateway_state(state);
  if (auto written = common::write_file_atomic(path, common::as_bytes(text), 0644); !written) {
    out << fmt::format("gateway state write failed path={} err={}\n", path.string(), written.error()) << std::flush;
  }
}

}  // namespace tarvel::cli
