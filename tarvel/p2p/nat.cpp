#include "tarvel/p2p/nat.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/posix.h"
#include "common/process.h"
#include "common/strings.h"
#include "tarvel/p2p/cache_file.h"

namespace tarvel::p2p {

namespace {

constexpr std::size_t kRouteTextLimit = 64 * 1024;

common::Result<std::vector<NatInterfaceAddress>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::fail("list interfaces: {}", common::system_error_text(errno));
  std::vector<NatInterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    NatInterfaceAddress address{.up = (entry->ifa_flags & IFF_UP) != 0,
                                .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
      address.ip = common::net::IpAddress::v4(b[0], b[1], b[2], b[3]);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address.ip = *common::net::IpAddress::from_bytes(common::ByteSpan(in6->sin6_addr.s6_addr, 16));
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

// Standard output of `ip -4 route show default`, run without a shell; nullopt when it fails.
std::optional<std::string> ip_route_default() {
  common::process::Outcome run = common::process::run_command(
      {.program = "ip", .arguments = {"-4", "route", "show", "default"}, .search_path = true}, {});
  if (run.error) return std::nullopt;
  // Only the first screenful matters.
  if (run.output.size() > kRouteTextLimit) run.output.resize(kRouteTextLimit);
  return std::move(run.output);
}

// The internal address and port of a listen address, or the probe's failure text.
struct ListenTarget {
  std::optional<std::uint16_t> port{};
  std::string internal_ip{};
  std::string error{};
};

ListenTarget listen_target(std::string_view listen_address, const NatEnvironment& env) {
  auto split = common::net::split_host_port(common::trim_space(listen_address));
  if (!split) return {.error = split.error().message()};
  const auto port = common::net::parse_port(split->port);
  if (!port || *port == 0) return {.error = "invalid listen port"};
  const auto ip = common::net::IpAddress::parse(split->host);
  std::string internal = ip && !ip->is_loopback() && !ip->is_unspecified() ? std::string(split->host)
                                                                            : local_private_ipv4(env);
  if (internal.empty()) return {.port = port, .error = "no private IPv4 interface detected"};
  return {.port = port, .internal_ip = std::move(internal)};
}

}  // namespace

void write_json(common::JsonWriter& writer, const NatMappingInfo& mapping) {
  writer.begin_object()
      .field_omitempty("external_ip", mapping.external_ip)
      .field_omitempty("internal_ip", mapping.internal_ip)
      .field("external_port", mapping.external_port)
      .field("internal_port", mapping.internal_port)
      .field("protocol", mapping.protocol)
      .field("expires_at", mapping.expires_at)
      .field_omitempty("gateway", mapping.gateway)
      .field_omitempty("service_url", mapping.service_url)
      .end_object();
}

void write_json(common::JsonWriter& writer, const NatProbeResult& result) {
  writer.begin_object()
      .field_omitempty("internal_ip", result.internal_ip)
      .field("listen_port", result.listen_port)
      .field("success", result.success)
      .field_omitempty("method", result.method)
      .field("mapping", result.mapping)
      .field_omitempty("error", result.error)
      .end_object();
}

NatEnvironment NatEnvironment::system() {
  NatEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.interfaces = system_interfaces;
  env.kernel_routes = []() -> std::optional<std::string> {
    auto text = common::read_file("/proc/net/route", kRouteTextLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  env.ip_route_output = ip_route_default;
  return env;
}

common::Result<NatMappingInfo> try_nat_map(const NatEnvironment& env, std::string_view internal_ip,
                                           std::uint16_t port, common::Duration lease) {
  if (auto mapping = try_upnp_igd(env, internal_ip, port, lease)) return mapping;
  if (auto mapping = try_nat_pmp(env, internal_ip, port, lease)) return mapping;
  return common::fail("no nat mapper available");
}

NatProbeResult probe_nat(std::string_view listen_address, common::Duration lease, const NatEnvironment& env) {
  const ListenTarget target = listen_target(listen_address, env);
  NatProbeResult result{.internal_ip = target.internal_ip, .listen_port = target.port.value_or(0)};
  if (!target.error.empty()) {
    result.error = target.error;
    return result;
  }
  if (auto mapping = try_upnp_igd(env, target.internal_ip, *target.port, lease)) {
    result.success = true;
    result.method = "upnp";
    result.mapping = std::move(*mapping);
    return result;
  }
  auto mapping = try_nat_pmp(env, target.internal_ip, *target.port, lease);
  if (!mapping) {
    result.error = mapping.error().message();
    return result;
  }
  result.success = true;
  result.method = "nat-pmp";
  result.mapping = std::move(*mapping);
  return result;
}

std::optional<std::filesystem::path> NatMapper::cache_path_for(std::string_view data_dir, std::string_view network) {
  const std::string_view dir = common::trim_space(data_dir);
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir) / network / "nat_mapping_cache.json";
}

NatMapper::NatMapper(Options options, NatEnvironment env) : options_(std::move(options)), env_(std::move(env)) {}

NatMapper::~NatMapper() { stop(); }

bool NatMapper::start() {
  if (common::trim_space(options_.listen_address).empty() || task_.joinable()) return false;
  ListenTarget target = listen_target(options_.listen_address, env_);
  if (!target.error.empty()) return false;
  task_ = std::jthread([this, ip = std::move(target.internal_ip), port = *target.port](std::stop_token stop) {
    run(stop, NatTarget{ip, port});
  });
  return true;
}

void NatMapper::stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

std::optional<NatMappingInfo> NatMapper::current() const {
  common::MutexLock lock(mu_);
  return current_;
}

void NatMapper::run(std::stop_token stop, NatTarget target) {
  while (!stop.stop_requested()) {
    auto mapping = try_nat_map(env_, target.internal_ip, target.port, kNatLease);
    if (!mapping) {
      if (!env_.clock->sleep(kNatRetryAfter, stop)) return;
      continue;
    }
    {
      common::MutexLock lock(mu_);
      current_ = *mapping;
    }
    // The router's public address is this node too; it must never dial it.
    if (!mapping->external_ip.empty() && options_.on_external_address) {
      options_.on_external_address(common::net::join_host_port(mapping->external_ip, mapping->external_port));
    }
    if (options_.cache_path) {
      if (auto text = common::to_json(*mapping, common::JsonStyle::indented)) {
        write_cache_file_quietly(*options_.cache_path, *text);
      }
    }
    if (!env_.clock->sleep(kNatRenewEvery, stop)) return;
  }
}

}  // namespace tarvel::p2p
