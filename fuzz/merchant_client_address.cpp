// The merchant service's client address: a trusted-proxy list, the peer's address, X-Forwarded-Proto
// and X-Forwarded-For from the input. Whatever they hold, the client is the peer or one of the
// forwarded entries, trimmed, that is an IP address; an untrusted peer's header is never believed;
// and the TLS answer reads only the proto header.

#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/service/client_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  tarvel::fuzz::FuzzInput input(data, size);
  const auto proxies = TrustedProxies::parse(tarvel::fuzz::FuzzInput::text(input.short_part()));
  common::http::Request request;
  request.remote_address = std::string(tarvel::fuzz::FuzzInput::text(input.short_part()));
  const std::string_view proto = tarvel::fuzz::FuzzInput::text(input.short_part());
  const std::string_view forwarded = tarvel::fuzz::FuzzInput::text(input.rest());
  request.headers.add("X-Forwarded-Proto", proto);
  request.headers.add("X-Forwarded-For", forwarded);

  const std::string peer = remote_ip_only(request);
  const std::string client = request_ip(request, proxies);
  if (!request_from_trusted_proxy(request, proxies)) FUZZ_CHECK(client == peer);
  if (client != peer) {
    FUZZ_CHECK(common::net::IpAddress::parse(client).has_value());
    bool listed = false;
    std::string_view rest = forwarded;
    while (!listed) {
      const std::size_t comma = rest.find(',');
      listed = common::trim_space(rest.substr(0, comma)) == client;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    FUZZ_CHECK(listed);
  }
  FUZZ_CHECK(request_secure(request) == common::equal_fold_ascii(common::trim_space(proto), "https"));
  return 0;
}
