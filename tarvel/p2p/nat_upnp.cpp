// UPnP Internet Gateway Device control: SSDP discovery, the device description and the two SOAP
// actions that learn the external address and add the port mapping.

#include <array>
#include <algorithm>

#include <pugixml.hpp>

#include "common/http_client.h"
#include "common/strings.h"
#include "tarvel/p2p/nat.h"
#include "tarvel/p2p/nat_udp.h"

namespace tarvel::p2p {

namespace {

constexpr std::string_view kIgdSearchTarget = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// UdpSocket::receive() cuts a longer answer to this size, so a LOCATION header beyond it would not
// be seen.
constexpr std::size_t kSsdpAnswerBuffer = 2048;

// Drops a namespace prefix, so "u:service" and "service" compare equal whatever prefix a router
// picked. The result is a view into the argument.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

// The view points into the parsed document and dies with it, which is why callers copy what they
// keep.
std::string_view text_of(pugi::xml_node node) { return node ? std::string_view(node.child_value()) : ""; }

// Searches depth first: a device's own services are tried before its nested devices, and the first
// match in document order wins. The type is matched by substring, so the version suffix does not
// matter; the full type is returned because the SOAP calls must name it exactly. A service without
// a controlURL gives an empty one.
std::optional<WanService> wan_service_of_device(pugi::xml_node device) {
  for (pugi::xml_node service : child_named(device, "serviceList").children()) {
    if (service.type() != pugi::node_element || local_name(service.name()) != "service") continue;
    const std::string_view type = text_of(child_named(service, "serviceType"));
    if (type.find("WANIPConnection") != std::string_view::npos ||
        type.find("WANPPPConnection") != std::string_view::npos) {
      return WanService{std::string(type), std::string(text_of(child_named(service, "controlURL")))};
    }
  }
  for (pugi::xml_node nested : child_named(device, "deviceList").children()) {
    if (nested.type() != pugi::node_element || local_name(nested.name()) != "device") continue;
    if (auto found = wan_service_of_device(nested)) return found;
  }
  return std::nullopt;
}

// The origin ("http://host:port") and path of an absolute URL; the path is "/" when absent.
std::pair<std::string_view, std::string_view> split_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Without a scheme there is no origin to split off, so the whole text counts as the path.
  if (scheme_end == std::string_view::npos) return {"", url};
  const std::size_t path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return {url, "/"};
  return {url.substr(0, path_start), url.substr(path_start)};
}

}  // namespace

// The HOST line names the multicast group even when the environment sends the search to another
// address, as tests do. MX asks routers to spread their answers over at most 2 seconds.
std::string ssdp_search_request() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: " +
         std::string(kIgdSearchTarget) + "\r\n\r\n";
}

// Cuts the answer at each CRLF and keeps the trimmed value of the lines that begin with
// "location:" in any letter case. A last line without CRLF is still read: find() gives npos, so
// substr() takes the rest and the view is then emptied, which ends the loop.
std::vector<std::string> ssdp_locations(std::string_view answer) {
  std::vector<std::string> locations;
  constexpr std::string_view kHeader = "location:";
  while (!answer.empty()) {
    const std::size_t end = answer.find("\r\n");
    const std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 2);
    if (line.size() >= kHeader.size() && common::equal_fold_ascii(line.substr(0, kHeader.size()), kHeader)) {
      locations.emplace_back(common::trim_space(line.substr(kHeader.size())));
    }
  }
  return locations;
}

// The cap bounds how many descriptions try_upnp_igd() fetches afterwards, however many answers
// arrive. Duplicates are dropped because routers repeat their answers, and first-seen order is
// kept, which is the order in which gateways are tried.
void collect_ssdp_locations(std::vector<std::string>& locations, std::string_view answer) {
  for (std::string& location : ssdp_locations(answer)) {
    if (locations.size() >= kSsdpMaxLocations) return;
    if (std::find(locations.begin(), locations.end(), location) == locations.end()) {
      locations.push_back(std::move(location));
    }
  }
}

std::optional<WanService> find_wan_service(std::string_view description_xml) {
  pugi::xml_document doc;
  // Any parse error gives up here, unlike in soap_response_values(), which uses whatever was read.
  if (!doc.load_buffer(description_xml.data(), description_xml.size())) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node device = child_named(root, "device");
  if (!device) return std::nullopt;
  return wan_service_of_device(device);
}

std::string resolve_control_url(std::string_view base_url, std::string_view control_url) {
  if (control_url.find("://") != std::string_view::npos) return std::string(control_url);
  const auto [origin, path] = split_url(base_url);
  if (control_url.starts_with('/')) return std::string(origin) + std::string(control_url);
  // The query or fragment goes first, or a slash inside it would be taken for the end of the
  // folder.
  std::string_view folder = path.substr(0, path.find_first_of("?#"));
  folder = folder.substr(0, folder.rfind('/') + 1);
  return std::string(origin) + std::string(folder) + std::string(control_url);
}

std::string soap_request_body(std::string_view service_type, std::string_view action,
                              const std::map<std::string, std::string>& arguments) {
  std::string body =
      R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)";
  // The u prefix is bound to the service type, so the body names the same type and action as the
  // SOAPAction header set in upnp_soap().
  body += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(service_type) + "\">";
  for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return body;
}

// Flattens the answer into a map from element name, without prefix, to trimmed text, wherever the
// element stands in the tree. An element with no text leaves no entry, and of two elements with
// the same name the later one wins.
std::map<std::string, std::string> soap_response_values(std::string_view xml) {
  std::map<std::string, std::string> values;
  pugi::xml_document doc;
  // A malformed answer still leaves in the tree everything read before the fault.
  (void)doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  struct Walker : pugi::xml_tree_walker {
    std::map<std::string, std::string>* out;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata) return true;
      const pugi::xml_node parent = node.parent();
      if (parent.type() != pugi::node_element) return true;
      const std::string_view text = common::trim_space(node.value());
      if (!text.empty()) (*out)[std::string(local_name(parent.name()))] = std::string(text);
      // Returning false would stop the whole traversal, so nodes of no interest return true as
      // well.
      return true;
    }
  } walker;
  walker.out = &values;
  doc.traverse(walker);
  return values;
}

common::Result<std::map<std::string, std::string>> upnp_soap(const common::http::Client& client,
                                                             const std::string& control_url,
                                                             std::string_view service_type, std::string_view action,
                                                             const std::map<std::string, std::string>& arguments) {
  const std::string body = soap_request_body(service_type, action, arguments);
  common::http::ClientRequest request{.method = common::http::Method::post, .url = control_url, .body = body};
  request.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
  request.headers.set("SOAPAction", "\"" + std::string(service_type) + "#" + std::string(action) + "\"");
  auto response = client.send(request);
  if (!response) return common::fail(response.error());
  // A status of 300 or more is an error that carries only the status; the body, with any fault
  // details, is not parsed.
  if (response->status >= 300) {
    return common::fail("soap http {} {}", response->status, common::http::reason_phrase(response->status));
  }
  return soap_response_values(response->body);
}

// Works in two phases: collect description locations by SSDP, then go through them until one
// gateway accepts the mapping. A location that fails at its description, service or mapping step
// is passed over, so one broken device does not hide a working one. The external port asked for
// equals the internal one.
common::Result<NatMappingInfo> try_upnp_igd(const NatEnvironment& env, std::string_view internal_ip,
                                            std::uint16_t port, common::Duration lease) {
  std::vector<std::string> locations;
  {
    // The enclosing block closes this socket before the slower HTTP phase begins.
    auto socket = nat_detail::UdpSocket::open(*env.clock, kSsdpWait);
    if (!socket) return common::fail(socket.error());
    const std::string search = ssdp_search_request();
    if (auto sent = socket->send_to(env.ssdp_address, env.ssdp_port, common::as_bytes(search)); !sent) {
      return common::fail(sent.error());
    }
    std::array<std::uint8_t, kSsdpAnswerBuffer> buffer;
    // Discovery always runs until the deadline: routers answer at random within MX seconds.
    while (auto got = socket->receive(buffer)) {
      collect_ssdp_locations(locations, std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    }
  }

  const common::http::Client client({.timeout = kUpnpHttpTimeout, .max_body_bytes = kUpnpMaxBody});
  const std::string port_text = std::to_string(port);
  for (const std::string& location : locations) {
    auto description = client.send({.method = common::http::Method::get, .url = location});
    if (!description) continue;
    const auto service = find_wan_service(description->body);
    if (!service) continue;
    const std::string control_url = resolve_control_url(location, service->control_url);
    std::string external_ip;
    // Failing to learn the external address does not end the attempt: the mapping is still
    // requested, and external_ip may be empty in the result.
    if (auto answer = upnp_soap(client, control_url, service->service_type, "GetExternalIPAddress", {})) {
      external_ip = (*answer)["NewExternalIPAddress"];
    }
    // The lease is sent in whole seconds, cut rather than rounded: 90.7 s is sent as 90.
    const std::map<std::string, std::string> arguments = {
        {"NewRemoteHost", ""},
        {"NewProtocol", "TCP"},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", "Tarvel"},
        {"NewExternalPort", port_text},
        {"NewInternalPort", port_text},
        {"NewInternalClient", std::string(internal_ip)},
        {"NewLeaseDuration", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lease).count())},
    };
    if (!upnp_soap(client, control_url, service->service_type, "AddPortMapping", arguments)) continue;
    return NatMappingInfo{.external_ip = std::move(external_ip),
                          .internal_ip = std::string(internal_ip),
                          .external_port = port,
                          .internal_port = port,
                          .protocol = "TCP",
                          .expires_at = (env.clock->now() + lease).local(),
                          .service_url = control_url};
  }
  return common::fail("upnp igd not found");
}

}  // namespace tarvel::p2p
