#pragma once
// Tests only: a page served as a deployment serves it, for browser checks (page_check_test_support.h)
// of what changes off loopback: a public address, HTTPS with a certificate no authority signed,
// and the browser's local-network permission for reaching a loopback companion. Everything lives
// in the check's own network namespace; the address is one of the documentation range (RFC 5737),
// added there to the loopback interface, so nothing leaves the machine.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "common/tls_test_support.h"

namespace common::testing {

inline constexpr std::string_view kDeployedAddress = "203.0.113.10";

// Adds the IPv4 `address` (/32) to the calling thread's namespace's loopback interface, as its
// alias lo:1. Returns "" or why it failed. REQUIRES: loopback is up (bring_loopback_up()).
inline std::string add_loopback_address(std::string_view address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
  const auto set = [&](unsigned long what, std::string_view dotted) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(dotted).c_str(), &in.sin_addr) != 1) return false;
    std::memcpy(&request.ifr_addr, &in, sizeof in);
    return ::ioctl(fd, what, &request) == 0;
  };
  std::string why;
  if (!set(SIOCSIFADDR, address)) why = "cannot add " + std::string(address) + " to lo: " + std::strerror(errno);
  if (why.empty() && !set(SIOCSIFNETMASK, "255.255.255.255")) why = std::string("cannot set its mask: ") + std::strerror(errno);
  ::close(fd);
  return why;
}

// One handler served on kDeployedAddress twice: over HTTPS with a throw-away certificate (made for
// "localhost", so the browser must be told to ignore certificate errors) and over plain HTTP, each
// on a free port. Make it on the thread that runs the check, so it lives in the check's namespace.
class DeployedServers {
 public:
  // "" when both serve, else why not.
  std::string start(const http::Handler& handler) {
    if (std::string why = add_loopback_address(kDeployedAddress); !why.empty()) return why;
    const auto [cert, key] = write_test_certificate(make_test_certificate(), files_.path());
    const std::string listen = std::string(kDeployedAddress) + ":0";
    auto https = http::Server::start({.listen = listen, .tls = net::TlsServerFiles{cert, key}}, handler);
    if (!https) return "cannot serve HTTPS on " + listen + ": " + https.error().message();
    auto plain = http::Server::start({.listen = listen}, handler);
    if (!plain) return "cannot serve HTTP on " + listen + ": " + plain.error().message();
    https_ = std::move(*https);
    http_ = std::move(*plain);
    return "";
  }

  // REQUIRES: start() succeeded.
  std::string https_url() const { return "https://" + std::string(kDeployedAddress) + ":" + std::to_string(https_->port()); }
  std::string http_url() const { return "http://" + std::string(kDeployedAddress) + ":" + std::to_string(http_->port()); }

 private:
  TempDir files_;
  std::unique_ptr<http::Server> https_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace common::testing
