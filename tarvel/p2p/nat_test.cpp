/*
 * Checks the NAT mapping code from its text and packet parsers up to the running task. The parser
 * tests feed literal route tables, SSDP answers, device descriptions and SOAP replies to the free
 * functions and compare the results. The `NatRouterTest` cases share a fake clock and a fake
 * router whose environment replaces the real network, so a probe runs its whole exchange and the
 * test then reads back the requests the router recorded. Settings on the router, such as the
 * status for AddPortMapping, must be changed before the probe they are meant to affect.
 */
#include "tarvel/p2p/nat.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/p2p/nat_test_support.h"
#include "tarvel/p2p/self_addresses.h"

namespace tarvel::p2p {
namespace {

using testing::FakeRouter;

TEST(NatGateway, RouteTextLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     25", "192.168.1.1"},
      {"default via 10.0.0.1 dev eth0", "10.0.0.1"},
      {"default            192.168.1.1        UGSc           en0", "192.168.1.1"},
      {"192.168.0.0/16 dev eth0 proto kernel scope link src 192.168.0.5\n172.16.0.0 255.255.0.0 172.16.0.1", ""},
      // "0.0.0.0" is looked for as text, and "10.0.0.0/8" holds it.
      {"10.0.0.0/8 dev eth0 proto kernel scope link src 10.0.0.5", "10.0.0.5"},
      {"default via ::ffff:10.0.0.9 dev eth0", "10.0.0.9"},
      {"default via fe80::1 dev eth0\n\n  default 127.0.0.1 0.0.0.0 172.16.0.1  ", "172.16.0.1"},
      {"10.1.0.0/16 VIA 10.1.0.1\ndefault via 10.0.0.1", "10.1.0.1"},
      {"", ""},
  };
  for (const auto& [text, gateway] : cases) EXPECT_EQ(parse_gateway_from_text(text), gateway) << text;
}

TEST(NatGateway, KernelTableThenProgramAfterTheVariable) {
  const std::string kernel =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t0101A8C0\t0001\t0\t0\t100\t00000000\t0\t0\t0\n"  // up but no gateway flag
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parse_kernel_route_gateway(kernel), "10.0.0.1");
  // "ZZ00000A" has the right length, so it passes the size check and is rejected by the hex
  // parser.
  EXPECT_EQ(parse_kernel_route_gateway("eth0\t00000000\tZZ00000A\t0003\n"), "");

  NatEnvironment env;
  std::optional<std::string> variable;
  std::optional<std::string> table;
  // The lambdas capture `variable` and `table` by reference, so the assignments further down
  // change what the same `env` reports. Each step fills a source of higher priority than the one
  // that answered before.
  env.getenv = [&](const char*) { return variable; };
  env.kernel_routes = [&] { return table; };
  env.ip_route_output = [] { return std::optional<std::string>("default via 192.168.7.1 dev wlan0 proto dhcp\n"); };
  EXPECT_EQ(default_gateway_ipv4(env), "192.168.7.1");
  table = kernel;
  EXPECT_EQ(default_gateway_ipv4(env), "10.0.0.1");
  variable = "  not-even-an-address  ";  // taken as written, only trimmed
  EXPECT_EQ(default_gateway_ipv4(env), "not-even-an-address");
}

TEST(NatInterfaces, FirstPrivateAddressOfAnUpInterface) {
  NatEnvironment env;
  env.interfaces = [] {
    return common::Result<std::vector<NatInterfaceAddress>>(std::vector<NatInterfaceAddress>{
        {.ip = common::net::IpAddress::v4(10, 0, 0, 1), .up = true, .loopback = true},
        {.ip = common::net::IpAddress::v4(192, 168, 9, 9), .up = false},
        {.ip = *common::net::IpAddress::parse("fd00::1"), .up = true},
        {.ip = common::net::IpAddress::v4(203, 0, 113, 4), .up = true},
        {.ip = common::net::IpAddress::v4(172, 32, 0, 1), .up = true},
        {.ip = *common::net::IpAddress::parse("::ffff:172.31.255.2"), .up = true},
        {.ip = common::net::IpAddress::v4(10, 1, 1, 1), .up = true}});
  };
  EXPECT_EQ(local_private_ipv4(env), "172.31.255.2");
}

TEST(NatUpnp, SearchDatagramAndLocations) {
  const std::string search = ssdp_search_request();
  EXPECT_EQ(search.size(), 137u);
  EXPECT_EQ(search,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_EQ(ssdp_locations("HTTP/1.1 200 OK\r\nLocation:  http://a/d.xml \r\nlocation:x\r\nXLOCATION: no\r\n"
                           "LOCATION http://no-colon\nLOCATION: http://b/\r\n"),
            (std::vector<std::string>{"http://a/d.xml", "x"}));
}

// Anyone on the local network can answer a search: repeats are dropped and at most 16 distinct
// locations are ever fetched.
TEST(NatUpnp, LocationsAreDistinctAndCapped) {
  std::vector<std::string> locations;
  collect_ssdp_locations(locations, "LOCATION: http://a/\r\nLOCATION: http://b/\r\nLOCATION: http://a/\r\n");
  collect_ssdp_locations(locations, "LOCATION: http://b/\r\n");
  EXPECT_EQ(locations, (std::vector<std::string>{"http://a/", "http://b/"}));
  for (int i = 0; i < 40; ++i) collect_ssdp_locations(locations, "LOCATION: http://" + std::to_string(i) + "/\r\n");
  ASSERT_EQ(locations.size(), kSsdpMaxLocations);
  EXPECT_EQ(locations.back(), "http://13/");
}

TEST(NatUpnp, WanServiceOfTheDescription) {
  // The root and its device carry the prefix `r:` while the inner elements have none, so a search
  // that compared full names instead of local ones would miss the device.
  const auto description = [](std::string services, std::string nested = "") {
    return "<?xml version=\"1.0\"?><r:root xmlns:r=\"urn:x\"><r:device><serviceList>" + services +
           "</serviceList><deviceList>" + nested + "</deviceList></r:device></r:root>";
  };
  const auto service = [](std::string type, std::string url) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + url + "</controlURL></service>";
  };
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
  struct Case {
    std::string xml;
    std::optional<std::string> control;
  };
  // In the first case WANPPPConnection wins because it stands before WANIPConnection in the
  // document; neither type is preferred. In the second, the lower-case type does not match, which
  // sends the search on into the nested device.
  const std::vector<Case> cases = {
      {description(service("urn:x:Layer3Forwarding:1", "/l3") + service(ppp, "/ppp") + service(ip, "/ip")), "/ppp"},
      {description(service("wanipconnection", "/lower"), "<device><serviceList>" + service(ip, "/deep") +
                                                            "</serviceList></device>"),
       "/deep"},
      {description(service("urn:x:Other:1", "/o")), std::nullopt},
      {"<root><device><serviceList>" + service(ip, "/cut"), std::nullopt},  // a cut description is no description
      {"not xml at all", std::nullopt},
      {"<root><notdevice/></root>", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_wan_service(c.xml);
    // Stops the test on a mismatch, so `*c.control` below is read only when it holds a value.
    ASSERT_EQ(found.has_value(), c.control.has_value()) << c.xml;
    if (found) {
      EXPECT_EQ(found->control_url, *c.control) << c.xml;
    }
  }
}

TEST(NatUpnp, ControlUrlResolvedAgainstTheDescription) {
  // Beyond the plain cases: a base without any path still gets a "/" before "ctl", and the slash
  // inside the query "?x=/y" must not be taken for the end of the folder, which is /a/.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/igd/desc.xml", "ctl/ip", "http://192.168.1.1:5000/igd/ctl/ip"},
      {"http://192.168.1.1:5000", "ctl", "http://192.168.1.1:5000/ctl"},
      {"http://192.168.1.1/a/b.xml?x=/y", "c", "http://192.168.1.1/a/c"},
      {"http://192.168.1.1/a.xml", "http://192.168.1.1:6000/x", "http://192.168.1.1:6000/x"},
  };
  for (const auto& [base, control, want] : cases) EXPECT_EQ(resolve_control_url(base, control), want) << control;
}

TEST(NatUpnp, SoapAnswersReadUpToTheFirstFault) {
  // The blank `b` yields no entry. `x:c` and `c` share the local name "c", so the later "two"
  // replaces "one".
  EXPECT_EQ(soap_response_values("<a><NewExternalIPAddress> 1.2.3.4 </NewExternalIPAddress><b>  </b>"
                                 "<x:c>one</x:c><c>two</c></a>"),
            (std::map<std::string, std::string>{{"NewExternalIPAddress", "1.2.3.4"}, {"c", "two"}}));
  // The attribute without a value is the malformed token: "kept" was read before it and stays,
  // "lost" comes after it and is gone.
  const auto cut = soap_response_values("<a><kept>yes</kept><bad attr=></bad><lost>no</lost></a>");
  EXPECT_EQ(cut.at("kept"), "yes");
  EXPECT_FALSE(cut.contains("lost"));
  // A document type's own entities are never expanded.
  const auto entity = soap_response_values(
      "<!DOCTYPE a [<!ENTITY big \"expanded\">]><a><v>&big;</v><w>&lt;ok&gt;</w></a>");
  // Passes whether `v` is absent or holds some other text; only the expanded value fails. The
  // count check keeps `at` from throwing when there is no entry.
  EXPECT_NE(entity.count("v") ? entity.at("v") : "", "expanded");
  EXPECT_EQ(entity.at("w"), "<ok>");
}

// The order of the members matters: they are initialized as declared, `router` takes the clock and
// `env` comes from the router.
class NatRouterTest : public ::testing::Test {
 protected:
  common::FakeClock clock;
  FakeRouter router{clock};
  NatEnvironment env = router.environment();
};

TEST_F(NatRouterTest, UpnpMapsThroughTheFakeGateway) {
  const NatProbeResult result = probe_nat(" 0.0.0.0:28444 ", kNatLease, env);
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.method, "upnp");
  EXPECT_EQ(result.internal_ip, "192.168.1.50");
  EXPECT_EQ(result.listen_port, 28444);
  EXPECT_EQ(result.mapping.external_ip, "203.0.113.50");
  EXPECT_EQ(result.mapping.service_url, router.base_url() + "/igd/ctl/ip");
  // Exact equality works because the fake clock still shows the time at which the lease was
  // counted.
  EXPECT_EQ(result.mapping.expires_at, clock.now() + kNatLease);

  ASSERT_EQ(router.ssdp_requests(), std::vector<std::string>{ssdp_search_request()});
  const auto calls = router.soap_calls();
  // Must be an ASSERT, since the lines below index both calls. The order is checked too: the
  // external address is asked for before the mapping is added.
  ASSERT_EQ(calls.size(), 2u);
  const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(calls[0].soap_action, "\"" + service + "#GetExternalIPAddress\"");
  EXPECT_EQ(calls[1].soap_action, "\"" + service + "#AddPortMapping\"");
  EXPECT_EQ(calls[1].content_type, "text/xml; charset=\"utf-8\"");
  // The arguments come from a `std::map`, so they appear sorted by name, from NewEnabled to
  // NewRemoteHost. The lease is in seconds: 30 minutes is 1800.
  EXPECT_EQ(calls[1].body,
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping xmlns:u=\"" +
                service +
                "\"><NewEnabled>1</NewEnabled><NewExternalPort>28444</NewExternalPort><NewInternalClient>192.168.1.50"
                "</NewInternalClient><NewInternalPort>28444</NewInternalPort><NewLeaseDuration>1800</NewLeaseDuration>"
                "<NewPortMappingDescription>Tarvel</NewPortMappingDescription><NewProtocol>TCP</NewProtocol>"
                "<NewRemoteHost></NewRemoteHost></u:AddPortMapping></s:Body></s:Envelope>");
  // UPnP succeeded, so NAT-PMP must not have been tried at all.
  EXPECT_TRUE(router.nat_pmp_requests().empty());
}

TEST_F(NatRouterTest, RefusedUpnpFallsBackToNatPmp) {
  router.add_mapping_status = 500;
  router.nat_pmp_external_port = 40000;
  // A literal listen address is used as it stands, not replaced by the interface's 192.168.1.50.
  // The lease 0x01020304 has four different bytes, so a wrong byte order would show in the
  // request.
  const NatProbeResult result = probe_nat("192.168.1.77:28444", std::chrono::seconds(0x01020304), env);
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.method, "nat-pmp");
  EXPECT_EQ(result.internal_ip, "192.168.1.77");
  EXPECT_EQ(result.mapping.gateway, "127.0.0.1");
  EXPECT_EQ(result.mapping.external_ip, "203.0.113.51");
  EXPECT_EQ(result.mapping.external_port, 40000);
  EXPECT_EQ(result.mapping.internal_port, 28444);
  // 0x6f1c is 28444, sent twice. The brace list keeps the zero bytes; a string built from a C
  // literal would end at the first one. The second request expected is the two-byte question for
  // the external address.
  const std::string map_request{0, 2, 0, 0, 0x6f, 0x1c, 0x6f, 0x1c, 1, 2, 3, 4};
  EXPECT_EQ(router.nat_pmp_requests(), (std::vector<std::string>{map_request, std::string(2, '\0')}));

  // A NAT-PMP mapping has no service URL and a success has no error text, so neither key may be
  // written.
  const std::string json = *common::to_json(result, common::JsonStyle::indented);
  EXPECT_NE(json.find("\"method\": \"nat-pmp\""), std::string::npos);
  EXPECT_EQ(json.find("service_url"), std::string::npos);
  EXPECT_EQ(json.find("\"error\""), std::string::npos);
}

TEST_F(NatRouterTest, FailuresEndInTheirTexts) {
  router.add_mapping_status = 500;
  // A non-zero result code makes the mapping answer fail. With UPnP refused as well, the probe
  // reports the NAT-PMP error, the later of the two.
  router.nat_pmp_result = 3;
  EXPECT_EQ(probe_nat("0.0.0.0:28444", kNatLease, env).error, "nat-pmp map failed");

  // Calls `upnp_soap` directly because the probe above hides the UPnP error text behind that of
  // NAT-PMP.
  const common::http::Client client({.timeout = common::testing::kPatience});
  auto refused = upnp_soap(client, router.base_url() + "/ctl", "urn:x:WANIPConnection:1", "AddPortMapping", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "soap http 500 Internal Server Error");

  router.answer_ssdp = false;
  // The fake environment names its gateway through the variable, so clearing `getenv` is enough to
  // leave NAT-PMP without one.
  NatEnvironment no_gateway = env;
  no_gateway.getenv = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(probe_nat("0.0.0.0:28444", kNatLease, no_gateway).error, "default gateway not found");

  NatEnvironment no_private = env;
  no_private.interfaces = [] { return common::Result<std::vector<NatInterfaceAddress>>(); };
  const NatProbeResult lonely = probe_nat("127.0.0.1:9000", kNatLease, no_private);
  EXPECT_EQ(lonely.error, "no private IPv4 interface detected");
  EXPECT_EQ(lonely.listen_port, 9000);
  EXPECT_FALSE(lonely.success);
  // Pins the whole text: "mapping" is written even on failure, with zero ports and the zero time,
  // while the empty "internal_ip" and "method" are left out.
  EXPECT_EQ(*common::to_json(lonely, common::JsonStyle::indented),
            "{\n  \"listen_port\": 9000,\n  \"success\": false,\n  \"mapping\": {\n    \"external_port\": 0,\n"
            "    \"internal_port\": 0,\n    \"protocol\": \"\",\n    \"expires_at\": \"0001-01-01T00:00:00Z\"\n  },\n"
            "  \"error\": \"no private IPv4 interface detected\"\n}");

  // Zero, a number above 65535, a service name and a negative number all end in the same text and
  // leave `listen_port` at 0.
  for (const char* listen : {"0.0.0.0:0", "0.0.0.0:70000", "0.0.0.0:http", ":-1"}) {
    const NatProbeResult bad = probe_nat(listen, kNatLease, env);
    EXPECT_EQ(bad.error, "invalid listen port") << listen;
    EXPECT_EQ(bad.listen_port, 0) << listen;
  }
  // Without a colon the address does not split at all, so the splitter's own error comes through,
  // not "invalid listen port".
  EXPECT_EQ(probe_nat("0.0.0.0", kNatLease, env).error, "address 0.0.0.0: missing port in address");
}

TEST_F(NatRouterTest, MapperKeepsTheMappingAsSelfAndCache) {
  common::testing::TempDir dir;
  SelfAddresses self;
  const auto cache = NatMapper::cache_path_for(dir.path().string(), "mainnet");
  ASSERT_EQ(cache, dir.path() / "mainnet" / "nat_mapping_cache.json");
  EXPECT_FALSE(NatMapper::cache_path_for("  ", "mainnet"));

  // The callback holds a reference to `self`, which is declared before the mapper and therefore
  // outlives it and its thread.
  NatMapper mapper({.listen_address = "0.0.0.0:28444",
                    .cache_path = cache,
                    .on_external_address = [&](const std::string& address) { self.remember(address); }},
                   env);
  ASSERT_TRUE(mapper.start());
  clock.wait_for_sleepers(1);  // the first attempt is done and the task waits for its renewal
  const auto current = mapper.current();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->external_ip, "203.0.113.50");
  EXPECT_TRUE(self.is_self("203.0.113.50:28444"));
  const std::string text = *common::read_file(*cache, 1 << 16);
  // Comparing the whole file with the indented JSON also proves that no line break follows the
  // closing brace.
  EXPECT_EQ(text, *common::to_json(*current, common::JsonStyle::indented));
  EXPECT_TRUE(text.starts_with("{\n  \"external_ip\": \"203.0.113.50\",\n  \"internal_ip\": \"192.168.1.50\","));
  // The keyword `struct` is needed because `stat` also names the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(cache->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  mapper.stop();

  // The lambda is called at once and hands over a changed copy, so the fixture's `env` keeps its
  // interfaces for the check further down.
  NatMapper idle({.listen_address = "127.0.0.1:28444"}, [this] {
    NatEnvironment none = env;
    none.interfaces = [] { return common::Result<std::vector<NatInterfaceAddress>>(); };
    return none;
  }());
  // A loopback listen address falls back to the interface list, which is empty here, so there is
  // no target and the task does not start.
  EXPECT_FALSE(idle.start());
  EXPECT_FALSE(NatMapper({.listen_address = " "}, env).start());
}

}  // namespace
}  // namespace tarvel::p2p
