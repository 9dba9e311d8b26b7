#pragma once
// Tests only: a fake home router on 127.0.0.1. It answers SSDP searches on a port of its own (never
// the real multicast group), serves a device description and a SOAP control URL over HTTP, and
// answers NAT-PMP on another port. After each SSDP search it moves the test's clock past the
// discovery deadline, so discovery ends without anyone waiting. Everything it is sent is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_server.h"
#include "common/posix.h"
#include "tarvel/p2p/nat.h"

namespace tarvel::p2p::testing {

// A UDP socket on 127.0.0.1 and a thread answering each datagram with `answer`'s datagrams.
class LoopbackUdpResponder {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& request)>;

  // `after_answer` runs after each answer went out (the SSDP responder moves the clock there).
  explicit LoopbackUdpResponder(Answer answer, std::function<void()> after_answer = {})
      : answer_(std::move(answer)), after_answer_(std::move(after_answer)) {
    fd_ = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
    socklen_t size = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackUdpResponder() {
    thread_.request_stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(std::stop_token stop) {
    std::array<char, 4096> buffer;
    while (!stop.stop_requested()) {
      pollfd waiting{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof(from);
      const ssize_t got =
          ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) continue;
      const std::string request(buffer.data(), static_cast<std::size_t>(got));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      for (const std::string& datagram : answer_(request)) {
        ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
      }
      if (after_answer_) after_answer_();
    }
  }

  Answer answer_;
  std::function<void()> after_answer_;
  common::UniqueFd fd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// One SOAP call as the control URL received it.
struct SoapCall {
  std::string content_type;
  std::string soap_action;
  std::string body;
};

class FakeRouter {
 public:
  // Description and control answers, changeable before the exchange starts.
  std::string description = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>ctl/ip</controlURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)";
  std::string external_ip = "203.0.113.50";
  unsigned add_mapping_status = 200;
  // SSDP answers carry the description's location unless this is false.
  bool answer_ssdp = true;
  // NAT-PMP result code of the mapping answer, and the external port it reports.
  std::uint16_t nat_pmp_result = 0;
  std::uint16_t nat_pmp_external_port = 0;  // 0: the requested port

  explicit FakeRouter(common::FakeClock& clock)
      : clock_(clock),
        ssdp_([this](const std::string&) { return ssdp_answers(); }, [this] { clock_.advance(kSsdpWait); }),
        nat_pmp_([this](const std::string& request) { return nat_pmp_answer(request); }) {
    auto server = common::http::Server::start({},
                                              [this](common::http::Exchange& exchange) { serve(exchange); });
    if (!server) std::abort();
    http_ = std::move(*server);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  std::string location() const { return base_url() + "/igd/desc.xml"; }

  // An environment that reaches only this router: its SSDP and NAT-PMP ports, the gateway
  // variable set to 127.0.0.1, and one private interface 192.168.1.50 behind loopback.
  NatEnvironment environment() {
    NatEnvironment env;
    env.clock = &clock_;
    env.ssdp_address = "127.0.0.1";
    env.ssdp_port = ssdp_.port();
    env.nat_pmp_port = nat_pmp_.port();
    env.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TARVEL_GATEWAY_IPV4") return " 127.0.0.1 ";
      return std::nullopt;
    };
    env.interfaces = [] {
      return common::Result<std::vector<NatInterfaceAddress>>(std::vector<NatInterfaceAddress>{
          {.ip = common::net::IpAddress::v4(127, 0, 0, 1), .up = true, .loopback = true},
          {.ip = common::net::IpAddress::v4(192, 168, 1, 50), .up = true, .loopback = false}});
    };
    env.kernel_routes = [] { return std::optional<std::string>(); };
    env.ip_route_output = [] { return std::optional<std::string>(); };
    return env;
  }

  std::vector<std::string> ssdp_requests() const { return ssdp_.requests(); }
  std::vector<std::string> nat_pmp_requests() const { return nat_pmp_.requests(); }
  std::vector<SoapCall> soap_calls() const {
    std::lock_guard lock(mu_);
    return soap_calls_;
  }

 private:
  std::vector<std::string> ssdp_answers() const {
    if (!answer_ssdp) return {};
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + location() +
                               "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
    return {answer, answer};  // routers repeat themselves
  }

  std::vector<std::string> nat_pmp_answer(const std::string& request) const {
    if (request.size() == 12) {
      const std::uint16_t port = nat_pmp_external_port != 0
                                     ? nat_pmp_external_port
                                     : static_cast<std::uint16_t>(std::uint8_t(request[4]) << 8 | std::uint8_t(request[5]));
      std::string answer(16, '\0');
      answer[1] = char(130);
      answer[2] = char(nat_pmp_result >> 8);
      answer[3] = char(nat_pmp_result);
      answer[8] = request[4];
      answer[9] = request[5];
      answer[10] = char(port >> 8);
      answer[11] = char(port);
      answer.replace(12, 4, request.substr(8, 4));
      return {answer};
    }
    std::string answer(12, '\0');
    answer[1] = char(128);
    answer[8] = char(203), answer[9] = 0, answer[10] = char(113), answer[11] = char(51);
    return {answer};
  }

  void serve(common::http::Exchange& exchange) {
    const auto& request = exchange.request();
    if (request.path == "/igd/desc.xml") {
      (void)exchange.respond({.status = 200, .body = description});
      return;
    }
    auto body = exchange.read_body(1 << 20);
    const SoapCall call{std::string(request.headers.get("Content-Type").value_or("")),
                        std::string(request.headers.get("SOAPAction").value_or("")), body ? *body : ""};
    {
      std::lock_guard lock(mu_);
      soap_calls_.push_back(call);
    }
    if (call.soap_action.find("#GetExternalIPAddress") != std::string::npos) {
      (void)exchange.respond({.status = 200,
                              .body = "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
                                      "<NewExternalIPAddress>" +
                                      external_ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                                                    "</s:Body></s:Envelope>"});
      return;
    }
    (void)exchange.respond({.status = add_mapping_status, .body = "<s:Envelope/>"});
  }

  common::FakeClock& clock_;
  LoopbackUdpResponder ssdp_;
  LoopbackUdpResponder nat_pmp_;
  std::unique_ptr<common::http::Server> http_;
  mutable std::mutex mu_;
  std::vector<SoapCall> soap_calls_;
};

}  // namespace tarvel::p2p::testing
