/*
 * Each request passes a fixed series of steps: a rate token, the gate, the declared body length,
 * then the multiplexer, and the first step that fails writes its answer and ends the call. The
 * decoded path chooses both the rate and the body limit. A route never gets the server's own
 * exchange but a wrapper around it, which forwards calls, adds the CORS fields to answers and caps
 * body reads. Refusals made before the wrapper exists go out on the bare exchange, without those
 * fields.
 */
#include "tarvel/merchant/http/request_chain.h"

#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "common/strings.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/rate_limits.h"

namespace tarvel::merchant {
namespace {

using namespace std::string_view_literals;
using common::http::Exchange;

// Must agree with the retry_after_sec of 60 written below, which is a literal of its own.
constexpr auto kRateWindow = std::chrono::seconds(60);

// Compared as whole paths, whatever the method, so loading a page and posting its form both get
// the low rate.
constexpr std::array kSignInPaths = {
    "/dashboard/login"sv,   "/dashboard/signup"sv,   "/dashboard/bootstrap-owner"sv,
    "/tarveladmin/login"sv, "/tarveladmin/signup"sv, "/tarveladmin/bootstrap-owner"sv,
};

// Holds no data: the type alone selects the write_json overload that gives the fixed answer.
struct RateLimited {};
void write_json(common::JsonWriter& w, const RateLimited&) {
  w.begin_object().field("error", "rate_limited").field("retry_after_sec", 60).end_object();
}

// What the gate lets through reaches the handler through this view of the exchange: the echoed
// Origin goes on the answer unless the handler set those fields itself, and a body read beyond the
// path's limit is answered 413 then and there.
class ChainExchange final : public Exchange {
 public:
  ChainExchange(Exchange& inner, std::string echoed_origin, std::size_t body_limit)
      : inner_(inner), echoed_origin_(std::move(echoed_origin)), body_limit_(body_limit) {}

  const common::http::Request& request() const override { return inner_.request(); }

  // Both reads take at most one byte beyond the path's limit, whatever the handler asks: that byte
  // tells an oversized body, and the server then drains the rest after the answer, so the client
  // reads the 413 rather than a reset connection.
  common::Result<std::string> read_body(std::size_t limit) override {
    // A smaller request keeps the inner read's own handling of its limit. decode_json_body asks
    // for the largest size_t, so it takes the capped path.
    if (limit <= body_limit_) return inner_.read_body(limit);
    return read_within_limit();
  }

  common::Result<std::string> read_body_prefix(std::size_t limit) override {
    if (limit <= body_limit_) return inner_.read_body_prefix(limit);
    return read_within_limit();
  }

  common::Status respond(common::http::Response response) override {
    add_echo(response.headers);
    return inner_.respond(std::move(response));
  }

  common::Status respond_stream(unsigned status, common::http::Headers headers) override {
    // The fields must be added here, since write_stream sends only body data.
    add_echo(headers);
    return inner_.respond_stream(status, std::move(headers));
  }

  common::Status write_stream(std::string_view data) override { return inner_.write_stream(data); }
  common::Result<std::unique_ptr<common::net::Conn>> take_over() override { return inner_.take_over(); }
  std::stop_token stop_token() const override { return inner_.stop_token(); }

 private:
  common::Result<std::string> read_within_limit() {
    // With a limit of 1048576 up to 1048577 bytes are read: a size of 1048576 passes, 1048577 is
    // refused.
    auto body = inner_.read_body_prefix(body_limit_ + 1);
    // A failed inner read is returned as it is, with no answer written. Only an oversize is
    // answered here, through this wrapper so that the 413 carries the echo, and its error tells
    // the caller not to answer again.
    if (body && body->size() > body_limit_) {
      write_err(*this, 413, kBodyTooLargeAnswer);
      return common::fail(common::http::kBodyTooLargeError);
    }
    return body;
  }

  void add_echo(common::http::Headers& headers) const {
    if (echoed_origin_.empty()) return;
    // Each field is tested separately, so a handler that set only one still gets the other.
    if (!headers.get("Access-Control-Allow-Origin")) headers.set("Access-Control-Allow-Origin", echoed_origin_);
    if (!headers.get("Vary")) headers.set("Vary", "Origin");
  }

  Exchange& inner_;
  const std::string echoed_origin_;
  const std::size_t body_limit_;
};

// A missing header gives an empty string, which add_echo and answer_preflight both take as no
// origin to echo.
std::string trimmed_origin(const common::http::Request& request) {
  return std::string(common::trim_space(request.headers.get("Origin").value_or("")));
}

// The Content-Length the request declares; 0 without one (the server refuses a malformed one).
std::uint64_t declared_body_length(const common::http::Request& request) {
  const std::string_view text = common::trim_space(request.headers.get("Content-Length").value_or(""));
  std::uint64_t length = 0;
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

void answer_preflight(Exchange& exchange) {
  common::http::Response response{.status = 204};
  // Set by hand because a preflight is answered before the wrapper is built.
  if (const std::string origin = trimmed_origin(exchange.request()); !origin.empty()) {
    response.headers.set("Access-Control-Allow-Origin", origin);
    response.headers.set("Vary", "Origin");
  }
  response.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-API-Key");
  response.headers.set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
  (void)exchange.respond(std::move(response));
}

}  // namespace

std::int64_t rate_limit_for(std::string_view method, std::string_view path) {
  // Tested first, so these win over the rules below: a POST under /api/v1/payment-intents whose
  // path contains "email/verify" gets 10, not 60.
  if (std::ranges::find(kSignInPaths, path) != kSignInPaths.end() || path.find("email/verify") != std::string::npos ||
      path.find("password-reset") != std::string::npos) {
    return 10;
  }
  if (method == "POST" && path == "/api/v1/transfers") return 20;
  // A prefix test, unlike the exact one above: a POST to a path below /api/v1/payment-intents gets
  // 60 as well, while a GET there falls through to 120.
  if (method == "POST" && path.starts_with("/api/v1/payment-intents")) return 60;
  return 120;
}

// The limit depends only on the path and method, both part of the key, so one bucket is always
// used with one limit.
std::string rate_limit_key(const Service& service, const common::http::Request& request) {
  return request_ip(request, service.trusted_proxies()) + ":" + common::http::decoded_path(request) + ":" +
         request.method;
}

std::size_t body_limit_for(std::string_view path) {
  return path == kClientTransferSubmitPath ? kClientTransferSubmitBodyLimit : kMaxRequestBody;
}

common::http::Handler request_chain(Service& service, common::http::Mux routes) {
  // The handler's copies share this one multiplexer, const because requests run through it at the
  // same time.
  auto mux = std::make_shared<const common::http::Mux>(std::move(routes));
  return [&service, mux](Exchange& exchange) {
    const common::http::Request& request = exchange.request();
    const std::string path = common::http::decoded_path(request);
    if (!take_rate_limit_token(service.store(), rate_limit_key(service, request), rate_limit_for(request.method, path),
                               kRateWindow)) {
      write_json(exchange, 429, RateLimited{});
      return;
    }
    switch (gate_request(service, request)) {
      case GateVerdict::preflight:
        answer_preflight(exchange);
        return;
      case GateVerdict::refuse:
        write_err(exchange, 403, kGateRefusal);
        return;
      case GateVerdict::pass:
        break;
    }
    const std::size_t body_limit = body_limit_for(path);
    // A body without a declared length counts as 0 and passes here; the wrapper's reads then catch
    // it if it is too long.
    if (declared_body_length(request) > body_limit) {
      write_err(exchange, 413, kBodyTooLargeAnswer);
      return;
    }
    // Lives on this call's stack, so a handler must not keep the exchange it is given after it
    // returns.
    ChainExchange guarded(exchange, trimmed_origin(request), body_limit);
    mux->serve(guarded);
  };
}

}  // namespace tarvel::merchant
