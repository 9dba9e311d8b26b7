/*
 * Checks how a request's client address and secure flag are worked out and how the trusted-proxy
 * list is read. Two tables run over requests built by hand, where the peer is just a string, and a
 * third test asks the parsed list directly. The last test sends HTTP requests to a loopback server
 * whose handler calls the same functions, so there the peer comes from a socket and the proxies
 * from a lookup. Its answers are one line of text, the address and then "secure" or "plain", so
 * one comparison covers both results.
 */
#include "tarvel/merchant/service/client_address.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/patience_test_support.h"

namespace tarvel::merchant {
namespace {

// An empty `forwarded` adds no header at all, so the rows that pass "" cover a missing
// X-Forwarded-For, not a blank one.
common::http::Request request(std::string remote, std::string forwarded = "") {
  common::http::Request r;
  r.remote_address = std::move(remote);
  if (!forwarded.empty()) r.headers.add("X-Forwarded-For", forwarded);
  return r;
}

TEST(ClientAddress, ForwardedListIsWalkedFromTheRightOnlyForTrustedPeers) {
  const TrustedProxies local = TrustedProxies::parse(kDefaultTrustedProxies);
  struct Case {
    std::string_view proxies;  // empty: the default list
    std::string remote, forwarded, client;
  };
  const Case cases[] = {
      {"", "127.0.0.1:5000", "203.0.113.7", "203.0.113.7"},
      {"", "198.51.100.1:5000", "203.0.113.7", "198.51.100.1"},  // not a proxy: its header is ignored
      {"", "127.0.0.1:5000", "203.0.113.9, 203.0.113.7", "203.0.113.7"},  // a client cannot prepend itself
      {"", "127.0.0.1:5000", "203.0.113.7, 127.0.0.1", "203.0.113.7"},
      {"", "127.0.0.1:5000", "127.0.0.1", "127.0.0.1"},                   // all trusted: the left-most
      {"", "127.0.0.1:5000", "127.0.0.2, ::1, 127.0.0.1", "127.0.0.2"},  // 127.0.0.2 lies outside /32
      {"", "127.0.0.1:5000", " , 203.0.113.7 ", "203.0.113.7"},
      {"", "127.0.0.1:5000", "203.0.113.7, not-an-ip", "127.0.0.1"},   // the walk ends at a bad entry
      {"", "127.0.0.1:5000", "not-an-ip, 203.0.113.7", "203.0.113.7"},  // never reached
      {"", "127.0.0.1:5000", "", "127.0.0.1"},
      {"", "[::1]:8080", "2001:db8::5", "2001:db8::5"},
      {"", "[::ffff:127.0.0.1]:8080", "203.0.113.7", "203.0.113.7"},  // IPv4-mapped counts as IPv4
      {"", " 198.51.100.1:1 ", "203.0.113.7", "198.51.100.1"},
      {"", "no-port", "203.0.113.7", "no-port"},
      {"10.0.0.0/8, 192.0.2.5", "10.1.2.3:80", "203.0.113.7", "203.0.113.7"},
      {"10.0.0.0/8, 192.0.2.5", "192.0.2.5:80", "203.0.113.7, 10.9.9.9", "203.0.113.7"},
      {"10.0.0.0/8, 192.0.2.5", "127.0.0.1:80", "203.0.113.7", "127.0.0.1"},
      {"bogus", "127.0.0.1:80", "203.0.113.7", "127.0.0.1"},  // nothing parses: nobody is trusted
      {"bogus, 127.0.0.1", "127.0.0.1:80", "203.0.113.7", "203.0.113.7"},
      {"1.2.3.4/33, 10.0.0.0/x, 10.0.0.0/", "10.0.0.1:80", "203.0.113.7", "10.0.0.1"},
      {"::ffff:10.0.0.0/104", "10.200.0.1:80", "203.0.113.7", "203.0.113.7"},
      {"::/0", "10.200.0.1:80", "203.0.113.7", "10.200.0.1"},  // an IPv6 network holds no IPv4 peer
      {"::/0", "[2001:db8::1]:80", "203.0.113.7", "203.0.113.7"},
      {"0.0.0.0/0", "[2001:db8::1]:80", "203.0.113.7", "2001:db8::1"},
      {"2001:db8::/32", "[2001:db8:ffff::1]:80", "2001:db9::1", "2001:db9::1"},
      {"::ffff:127.0.0.1", "127.0.0.1:80", "203.0.113.7", "203.0.113.7"},
  };
  for (const Case& c : cases) {
    // Empty text selects the defaults here, so a row that wants nobody trusted needs a list that
    // is set but unusable, such as "bogus".
    const TrustedProxies proxies = c.proxies.empty() ? local : TrustedProxies::parse(c.proxies);
    EXPECT_EQ(request_ip(request(c.remote, c.forwarded), proxies), c.client)
        << "proxies '" << c.proxies << "' remote '" << c.remote << "' forwarded '" << c.forwarded << "'";
  }
}

TEST(ClientAddress, TrustedProxiesComeFromTheVariable) {
  // The lookup answers for kTrustedProxyVariable only. Were another name read, the list would look
  // unset, the defaults would apply, and the checks on "bogus" and `listed` would fail.
  const auto from = [](std::optional<std::string> value) {
    return TrustedProxies::from_environment([value](const std::string& name) -> std::optional<std::string> {
      return name == kTrustedProxyVariable ? value : std::nullopt;
    });
  };
  const auto trusts = [](const TrustedProxies& proxies, std::string_view address) {
    // The parse result is dereferenced unchecked, so each address given to `trusts` must be a
    // valid literal.
    return proxies.contains(*common::net::IpAddress::parse(address));
  };
  EXPECT_TRUE(trusts(from(std::nullopt), "127.0.0.1"));
  EXPECT_TRUE(trusts(from(std::nullopt), "::1"));
  EXPECT_FALSE(trusts(from(std::nullopt), "127.0.0.2"));
  EXPECT_TRUE(trusts(from(" \t"), "127.0.0.1"));
  EXPECT_FALSE(trusts(from("bogus"), "127.0.0.1"));
  const TrustedProxies listed = from("10.0.0.0/8,192.0.2.5");
  EXPECT_TRUE(trusts(listed, "10.1.2.3"));
  EXPECT_TRUE(trusts(listed, "192.0.2.5"));
  EXPECT_FALSE(trusts(listed, "192.0.2.6"));
  EXPECT_FALSE(trusts(listed, "127.0.0.1"));
}

TEST(ClientAddress, SecureOverTlsOrWhenTheProxySaysHttps) {
  // "https, http" is false because the trimmed value is compared as a whole, not split at its
  // commas.
  const std::pair<std::string_view, bool> cases[] = {
      {"HTTPS", true}, {" https ", true}, {"http", false}, {"", false}, {"https, http", false},
  };
  for (const auto& [proto, secure] : cases) {
    // This peer lies outside the default proxies, which makes no difference: request_secure takes
    // no proxy list.
    common::http::Request r = request("198.51.100.1:1");
    if (!proto.empty()) r.headers.add("X-Forwarded-Proto", proto);
    EXPECT_EQ(request_secure(r), secure) << "'" << proto << "'";
  }
  // No X-Forwarded-Proto is added, so only the `tls` flag can make this true.
  common::http::Request tls = request("198.51.100.1:1");
  tls.tls = true;
  EXPECT_TRUE(request_secure(tls));
}

// A server on 127.0.0.1 answers each request with what it makes of it: the peer comes from the
// socket, the headers as the client sent them, the proxies from the variable's value.
TEST(ClientAddress, AnswersOverARealConnection) {
  struct Exchange {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;
  };
  struct Case {
    std::optional<std::string> variable;
    std::vector<Exchange> exchanges;
  };
  const Case cases[] = {
      {std::nullopt,
       {{{}, "127.0.0.1 plain"},
        {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7 plain"},
        {{{"X-Forwarded-For", "203.0.113.9, 203.0.113.7"}}, "203.0.113.7 plain"},
        {{{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, "203.0.113.7 plain"},
        {{{"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1 plain"},
        {{{"X-Forwarded-For", ", 203.0.113.7"}}, "203.0.113.7 plain"},
        {{{"X-Forwarded-For", "203.0.113.7, garbage"}}, "127.0.0.1 plain"},
        {{{"X-Forwarded-Proto", "HTTPS"}}, "127.0.0.1 secure"}}},
      {"bogus", {{{{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1 plain"}}},
      {"bogus, 127.0.0.1", {{{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7 plain"}}},
      {"10.0.0.0/8", {{{{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "https"}}, "127.0.0.1 secure"}}},
  };
  common::http::Client client({.timeout = common::testing::kPatience});
  for (const Case& c : cases) {
    // The lookup gives the case's value whatever name is asked for; nullopt brings in the default
    // list, which trusts the loopback peer.
    const TrustedProxies proxies = TrustedProxies::from_environment(
        [&c](const std::string&) -> std::optional<std::string> { return c.variable; });
    // The handler holds `proxies` by reference, so `proxies` must stay declared before `server`:
    // it is then destroyed after it when the case ends.
    auto server = common::http::Server::start({}, [&proxies](common::http::Exchange& exchange) {
      const common::http::Request& r = exchange.request();
      (void)exchange.respond({.body = request_ip(r, proxies) + (request_secure(r) ? " secure" : " plain")});
    });
    ASSERT_TRUE(server.has_value()) << server.error().message();
    const std::string url = fmt::format("http://127.0.0.1:{}/", (*server)->port());
    for (const Exchange& e : c.exchanges) {
      common::http::ClientRequest request{.url = url};
      for (const auto& [name, value] : e.headers) request.headers.add(name, value);
      auto answer = client.send(request);
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->body, e.answer) << c.variable.value_or("(unset)") << " " << e.answer;
    }
  }
}

}  // namespace
}  // namespace tarvel::merchant
