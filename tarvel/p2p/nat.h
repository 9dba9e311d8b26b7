#pragma once
// NAT port mapping: asks the home router to forward the node's listening TCP port, first through
// UPnP Internet Gateway Device control (SSDP discovery, the device description, SOAP actions) and,
// when that fails, through NAT-PMP sent to the default gateway. The node keeps one mapping task
// (NatMapper) that renews a 30-minute lease every 15 minutes and retries every 5 minutes after a
// failure; the "nat-probe" command makes one attempt (probe_nat).
//
// Everything that reaches outside the process (the SSDP group, the NAT-PMP port, the environment,
// the interface list, the route table, the clock) comes through NatEnvironment, so tests run the
// whole exchange against a fake router on loopback. Waits and socket deadlines are measured on the
// environment's clock.
//
// Threading: the free functions are re-entrant; NatMapper is described below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/mutex.h"
#include "common/net_addr.h"
#include "common/timestamp.h"

namespace common::http {
class Client;
}

namespace tarvel::p2p {

// One mapping. JSON keys in field order; "external_ip", "internal_ip", "gateway" and
// "service_url" are left out when empty.
struct NatMappingInfo {
  std::string external_ip{};
  std::string internal_ip{};
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  std::string protocol{};
  common::Time expires_at{};  // written as RFC 3339 with the local zone's offset
  std::string gateway{};      // NAT-PMP only
  std::string service_url{};  // UPnP only
};
void write_json(common::JsonWriter& writer, const NatMappingInfo& mapping);

// The outcome of one probe. JSON: "internal_ip" (left out when empty), "listen_port", "success",
// "method" ("upnp" or "nat-pmp", left out when empty), "mapping" (always), "error" (left out when
// empty).
struct NatProbeResult {
  std::string internal_ip{};
  std::uint16_t listen_port = 0;
  bool success = false;
  std::string method{};
  NatMappingInfo mapping{};
  std::string error{};
};
void write_json(common::JsonWriter& writer, const NatProbeResult& result);

// A network interface address with its interface's flags, in the order the system lists them.
struct NatInterfaceAddress {
  common::net::IpAddress ip{};
  bool up = false;
  bool loopback = false;
};

struct NatEnvironment {
  common::Clock* clock = &common::real_clock();
  // Where the SSDP search goes; tests point it at a responder on 127.0.0.1.
  std::string ssdp_address = "239.255.255.250";
  std::uint16_t ssdp_port = 1900;
  // The NAT-PMP server port on the gateway.
  std::uint16_t nat_pmp_port = 5351;
  // Reads an environment variable (TARVEL_GATEWAY_IPV4).
  std::function<std::optional<std::string>(const char* name)> getenv{};
  // The machine's interface addresses.
  std::function<common::Result<std::vector<NatInterfaceAddress>>()> interfaces{};
  // The kernel's IPv4 route table text (/proc/net/route); nullopt when unreadable.
  std::function<std::optional<std::string>()> kernel_routes{};
  // The output of `ip -4 route show default`; nullopt when the program fails.
  std::function<std::optional<std::string>()> ip_route_output{};

  // The live system: the real clock, getenv, getifaddrs, /proc/net/route and the ip program.
  static NatEnvironment system();
};

inline constexpr common::Duration kSsdpWait = std::chrono::seconds(3);
inline constexpr common::Duration kUpnpHttpTimeout = std::chrono::seconds(4);
inline constexpr common::Duration kNatPmpWait = std::chrono::seconds(2);
inline constexpr std::size_t kUpnpMaxBody = 1 << 20;
// Discovery keeps at most this many distinct locations, so a flood of answers cannot make one
// attempt fetch without end.
inline constexpr std::size_t kSsdpMaxLocations = 16;
inline constexpr common::Duration kNatLease = std::chrono::minutes(30);
inline constexpr common::Duration kNatRenewEvery = std::chrono::minutes(15);
inline constexpr common::Duration kNatRetryAfter = std::chrono::minutes(5);

// ---- the pieces, exposed for tests and fuzzing ----

// The 137-byte M-SEARCH for an Internet Gateway Device.
std::string ssdp_search_request();
// The "location:" header values of one SSDP answer (header name case ignored, value trimmed).
std::vector<std::string> ssdp_locations(std::string_view answer);
// Appends the answer's locations to `locations` in arrival order, skipping repeats, until it holds
// kSsdpMaxLocations.
void collect_ssdp_locations(std::vector<std::string>& locations, std::string_view answer);

struct WanService {
  std::string service_type{};
  std::string control_url{};
};
// The first WANIPConnection or WANPPPConnection service of the description's root device in
// document order, then of its nested devices depth first. Element names compare by local name.
// nullopt when the text is no description or lists no such service.
std::optional<WanService> find_wan_service(std::string_view description_xml);

// `control_url` resolved against the description's URL: a URL of its own stays; a path beginning
// with "/" replaces the base's path; any other path is taken relative to the base path's folder.
std::string resolve_control_url(std::string_view base_url, std::string_view control_url);

// The SOAP envelope for `action` of `service_type` with `arguments`.
std::string soap_request_body(std::string_view service_type, std::string_view action,
                              const std::map<std::string, std::string>& arguments);
// Every element's local name mapped to its trimmed non-empty text, later ones replacing earlier
// ones; reading stops at the first malformed token and keeps what came before. Entities other
// than XML's own five are never expanded.
std::map<std::string, std::string> soap_response_values(std::string_view xml);

// POSTs the action; "soap http %s" (status and reason) for a status of 300 or more.
common::Result<std::map<std::string, std::string>> upnp_soap(const common::http::Client& client,
                                                             const std::string& control_url,
                                                             std::string_view service_type, std::string_view action,
                                                             const std::map<std::string, std::string>& arguments);

// A NAT-PMP mapping answer's external port (big-endian bytes 10-11) when it is at least 12 bytes of
// opcode 130 with result 0; "nat-pmp map failed" otherwise.
common::Result<std::uint16_t> parse_nat_pmp_map_answer(common::ByteSpan answer);
// A NAT-PMP external address answer's address (bytes 8-11) when it is 12 bytes of opcode 128 with
// result 0; "nat-pmp extip failed" otherwise.
common::Result<common::net::IpAddress> parse_nat_pmp_address_answer(common::ByteSpan answer);

// The gateway of a route listing in text form ("default via 10.0.0.1 dev eth0", a table row with
// destination 0.0.0.0): the address after "via", else on a line holding "default" or "0.0.0.0"
// the first IPv4 address that is neither loopback nor 0.0.0.0. Empty when none.
std::string parse_gateway_from_text(std::string_view text);
// The default route's gateway from /proc/net/route (hex, little-endian columns). Empty when none.
std::string parse_kernel_route_gateway(std::string_view table);
// TARVEL_GATEWAY_IPV4 (trimmed, taken as written), the kernel route table, then
// `ip -4 route show default`. Empty when none gives an address.
std::string default_gateway_ipv4(const NatEnvironment& env);
// The first address of an up, non-loopback interface whose IPv4 form lies in 10/8, 172.16/12 or
// 192.168/16, dotted; empty when none.
std::string local_private_ipv4(const NatEnvironment& env);

common::Result<NatMappingInfo> try_upnp_igd(const NatEnvironment& env, std::string_view internal_ip,
                                            std::uint16_t port, common::Duration lease);
common::Result<NatMappingInfo> try_nat_pmp(const NatEnvironment& env, std::string_view internal_ip,
                                           std::uint16_t port, common::Duration lease);
// UPnP, then NAT-PMP; both failing gives "no nat mapper available".
common::Result<NatMappingInfo> try_nat_map(const NatEnvironment& env, std::string_view internal_ip,
                                           std::uint16_t port, common::Duration lease);

// What the mapping task maps: a literal listen IP that is neither loopback nor unspecified as
// written, anything else local_private_ipv4, and the listen port.
struct NatTarget {
  std::string internal_ip{};
  std::uint16_t port = 0;
};

// One attempt for the "nat-probe" command; every failure ends in `error` with `success` false: the
// listen address's split error, "invalid listen port" (0 or not a number up to 65535), "no private
// IPv4 interface detected" (with `listen_port` set), else the NAT-PMP failure once UPnP failed too.
NatProbeResult probe_nat(std::string_view listen_address, common::Duration lease,
                         const NatEnvironment& env = NatEnvironment::system());

// The node's mapping task: an attempt at once, then a fresh lease every 15 minutes, or a retry
// every 5 minutes after a failure, until stop(). A success is kept as current(), its external
// address handed to `on_external_address` ("host:port") and the mapping written to the cache file
// (data_dir/network/nat_mapping_cache.json, two-space JSON without a final line break; errors
// ignored). An attempt in progress is not interrupted; only the waits end at once.
// Threading: every method may be called from any thread.
class NatMapper {
 public:
  struct Options {
    std::string listen_address{};
    std::optional<std::filesystem::path> cache_path{};
    std::function<void(const std::string& address)> on_external_address{};
  };
  // The cache file's path for a data directory and network; nullopt for a blank directory.
  static std::optional<std::filesystem::path> cache_path_for(std::string_view data_dir, std::string_view network);

  NatMapper(Options options, NatEnvironment env = NatEnvironment::system());
  ~NatMapper();
  NatMapper(const NatMapper&) = delete;
  NatMapper& operator=(const NatMapper&) = delete;

  // Starts the task unless the listen address is blank, does not split, has no valid port or maps
  // to no internal address; returns whether it started.
  bool start();
  void stop();
  std::optional<NatMappingInfo> current() const;

 private:
  void run(std::stop_token stop, NatTarget target);

  const Options options_;
  const NatEnvironment env_;
  mutable common::Mutex mu_;
  std::optional<NatMappingInfo> current_ GUARDED_BY(mu_){};
  std::jthread task_;
};

}  // namespace tarvel::p2p
