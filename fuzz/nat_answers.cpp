// What a router (or anything on the local network posing as one) sends back during NAT port
// mapping, and the route-table text read to find it; the first byte selects the reader: SSDP answers,
// device descriptions, SOAP answers, NAT-PMP answers, route tables. None may crash or run away, and
// what they return keeps its promises (trimmed locations, dotted IPv4 gateways).

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/p2p/nat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::p2p;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan rest = input.rest();
  const std::string_view text = tarvel::fuzz::FuzzInput::text(rest);
  switch (selector % 5) {
    case 0:
      for (const std::string& location : ssdp_locations(text)) FUZZ_CHECK(common::trim_space(location) == location);
      break;
    case 1:
      if (auto service = find_wan_service(text)) {
        FUZZ_CHECK(service->service_type.find("WANIPConnection") != std::string::npos ||
                   service->service_type.find("WANPPPConnection") != std::string::npos);
        (void)resolve_control_url("http://192.168.1.1:5000/desc.xml", service->control_url);
      }
      break;
    case 2:
      for (const auto& [name, value] : soap_response_values(text)) {
        FUZZ_CHECK(!value.empty() && common::trim_space(value) == value);
      }
      break;
    case 3: {
      auto port = parse_nat_pmp_map_answer(rest);
      FUZZ_CHECK(port.has_value() == (rest.size() >= 12 && rest[1] == 130 && rest[2] == 0 && rest[3] == 0));
      auto address = parse_nat_pmp_address_answer(rest);
      if (address) FUZZ_CHECK(address->is_v4());
      break;
    }
    default:
      for (const std::string& gateway : {parse_gateway_from_text(text), parse_kernel_route_gateway(text)}) {
        if (gateway.empty()) continue;
        const auto ip = common::net::IpAddress::parse(gateway);
        FUZZ_CHECK(ip.has_value() && ip->is_v4() && ip->to_string() == gateway);
      }
      break;
  }
  return 0;
}
