#include "common/http_client.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "common/curl_init.h"
#include "common/files.h"

namespace common::http {
namespace {

// One transfer handle inside a multi handle of its own: the multi handle holds the open
// connections between requests and can be woken from another thread when the caller stops.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// The body as it arrives, never longer (nor with more room) than the limit.
struct BodySink {
  CURL* easy = nullptr;
  std::string body{};
  std::size_t limit = 0;
  bool too_large = false;
  bool sized = false;

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > sink.limit - sink.body.size()) {
      sink.too_large = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    if (!sink.sized) {
      // A declared length within the limit is taken at its word, so that a large answer lands in
      // one buffer instead of being copied through every doubling on the way.
      sink.sized = true;
      curl_off_t declared = -1;
      if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0 &&
          static_cast<std::uint64_t>(declared) <= sink.limit) {
        sink.body.reserve(static_cast<std::size_t>(declared));
      }
    }
    const std::size_t needed = sink.body.size() + n;
    if (needed > sink.body.capacity()) {
      // A fresh string gets exactly the room asked for (growing one in place may double it past
      // the limit).
      std::string grown;
      grown.reserve(std::min(sink.limit, std::max(needed, 2 * sink.body.capacity())));
      grown.append(sink.body);
      sink.body.swap(grown);
    }
    sink.body.append(data, n);
    return n;
  }
};

// The request's connect check, called by curl in place of socket() for each address it is about
// to connect to.
struct CheckedOpen {
  const ConnectCheck* check = nullptr;
  std::optional<Error> refusal{};  // the first refusal

  static curl_socket_t open(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto& self = *static_cast<CheckedOpen*>(user);
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    // Anything but an IP address is refused: the check could not judge it.
    if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
      if (!self.refusal) self.refusal = Error("http: connection to an address of another family refused");
      return CURL_SOCKET_BAD;
    }
    if (auto allowed = (*self.check)(text); !allowed) {
      if (!self.refusal) self.refusal = allowed.error();
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
  }
};

const char* method_name(Method method) { return method == Method::post ? "POST" : "GET"; }

}  // namespace

struct Client::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> idle;  // guarded by mutex

  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    if (transfer->easy == nullptr || transfer->multi == nullptr) return nullptr;
    return transfer;
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(transfer));
  }
};

Client::Client(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) { init_curl_once(); }

Client::~Client() = default;

Result<ClientResponse> Client::send(const ClientRequest& request, std::stop_token stop) const {
  const std::string url(request.url);
  const auto transport_error = [&](std::string_view reason) {
    return fail("{} {}: {}", method_name(request.method), url, reason);
  };
  std::unique_ptr<Transfer> transfer = pool_->take();
  if (transfer == nullptr) return transport_error("cannot create a transfer");
  CURL* easy = transfer->easy;
  curl_easy_reset(easy);  // options of the previous request go; its open connections stay

  HeaderList headers;
  for (const auto& [name, value] : request.headers.fields()) {
    if (!headers.add(name + ": " + value)) return transport_error("out of memory");
  }
  // No "Expect: 100-continue" pause before large bodies: servers that do not answer it would
  // stall every such request for a second.
  if (!headers.add("Expect:")) return transport_error("out of memory");

  BodySink sink{.easy = easy, .limit = options_.max_body_bytes};
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // the environment's proxies are not used
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  if (options_.timeout > Duration::zero()) {
    const auto ms = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  CheckedOpen checked{.check = &request.connect_check};
  if (request.connect_check) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CheckedOpen::open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &checked);
    // A pooled connection was judged by another request's check, or by none.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.method == Method::post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLM* multi = transfer->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return transport_error("cannot start the transfer");
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      if (CURLMsg* message = curl_multi_info_read(multi, &queued); message != nullptr && message->msg == CURLMSG_DONE) {
        result = message->data.result;
        break;
      }
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      // Waits for socket activity, the transfer's own timers or a wake-up from the stop callback.
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  curl_multi_remove_handle(multi, easy);
  // A transfer that ended early may leave a half-read connection; curl closes those itself, so the
  // handle is reusable on every path.
  pool_->give_back(std::move(transfer));

  if (canceled) return fail(kRequestCanceledError);
  if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) return fail(kResponseTooLargeError);
  if (result == CURLE_COULDNT_CONNECT && checked.refusal) {
    return std::unexpected(Error::marked(kNotConnectedError, *checked.refusal));
  }
  if (result != CURLE_OK) {
    std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(result);
    // The system's own words ("connection refused") tell a stopped server from other failures, and
    // callers match on them.
    if (result == CURLE_COULDNT_CONNECT && os_error != 0) {
      reason += ": connect: " + errno_error(static_cast<int>(os_error)).message();
    }
    const bool never_connected = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                                 result == CURLE_COULDNT_RESOLVE_PROXY;
    if (never_connected) return std::unexpected(Error::marked(kNotConnectedError, transport_error(reason).error()));
    return transport_error(reason);
  }
  return ClientResponse{static_cast<unsigned>(status), std::move(sink.body)};
}

}  // namespace common::http
