#pragma once
// The one HTTP/1.1 client of the project (the node's JSON-RPC client, and later webhooks and seed
// manifests): libcurl behind a small interface, with a limit on the whole exchange and on the size
// of the answer's body.
//
// Safety: only http:// and https:// URLs are fetched, redirects are not followed, proxies named
// in the environment are not used, and the answer's body is never allowed to grow past its limit
// (nothing larger is allocated; a declared length within the limit is set aside on the first
// bytes of the body). HTTPS verifies the peer's certificate and name against the
// system's trust store.
//
// Threading: a Client may be shared by any number of threads. It keeps the transfer handles of
// finished requests, so a later request to the same host reuses their open connections.
//
// libcurl stays inside http_client.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/http_server.h"

namespace common::http {

struct ClientOptions {
  // The whole exchange: connect, send, answer headers and body. Zero or less means no limit.
  Duration timeout = std::chrono::seconds(10);
  // Answers whose body is longer fail with kResponseTooLargeError.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

enum class Method { get, post };

// Judges each address a request is about to connect to (numeric, without port: "127.0.0.1",
// "::ffff:10.0.0.1"), after the name was resolved and before any socket exists; an error refuses
// that address. Called on the caller's thread.
using ConnectCheck = std::function<Status(std::string_view address)>;

struct ClientRequest {
  Method method = Method::get;
  std::string_view url{};
  Headers headers{};
  // Sent as the body of a POST (viewed, not copied; must outlive the call).
  std::string_view body{};
  // When set, every connection of the request goes to an address it passed: the address judged
  // is the one connected to, so no second lookup can differ. Such a request opens a connection
  // of its own and leaves none open for later requests. When no connection could be made and an
  // address was refused, the request fails with the first refusal's error, unwrapped.
  ConnectCheck connect_check{};
};

struct ClientResponse {
  unsigned status = 0;
  std::string body;
};

// The answer's body is longer than max_body_bytes.
inline constexpr Sentinel kResponseTooLargeError{"http: response body too large"};
// The caller's stop token was requested during the exchange.
inline constexpr Sentinel kRequestCanceledError{"http: request canceled"};
// Marks a transport error that left before any connection was made (the name did not resolve, the
// connection was refused or its address refused by the connect check): the server never saw the
// request. Any other failure may come after the request was sent.
inline constexpr Sentinel kNotConnectedError{"http: not connected"};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends one request and reads the whole answer, whatever its status. Fails with the transport's
  // error ("POST http://127.0.0.1:1/: Failed to connect ...: Couldn't connect to server: connect:
  // connection refused", the system's reason last when it has one; the time-out and a refused
  // scheme are such errors too; those before a connection are also kNotConnectedError),
  // kResponseTooLargeError or kRequestCanceledError. Blocks the caller.
  Result<ClientResponse> send(const ClientRequest& request, std::stop_token stop = {}) const;

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace common::http
