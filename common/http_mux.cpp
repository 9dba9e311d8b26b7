/*
 * Routes a request to a handler by its path. serve() decodes the path, redirects to the clean form
 * when the two differ, and otherwise calls the handler that route() finds. handle() keeps routes_
 * sorted from longest to shortest pattern, and route() relies on that order when it takes the
 * first match.
 */
#include "common/http_mux.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/url/pct_string_view.hpp>

namespace common::http {

std::string decoded_path(const Request& request) {
  const auto escaped = boost::urls::make_pct_string_view(request.path);
  return escaped ? escaped->decode() : request.path;
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      // A ".." at the root has nothing to remove, so "/a/../../b" becomes "/b".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  // Kept because a pattern ending in "/" matches a whole subtree, so "/a/" and "/a" may route
  // differently.
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string escape_path(std::string_view path) {
  constexpr std::string_view kReserved = " \"#%<>?`{}^|\\";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would give a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || kReserved.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void Mux::handle(std::string pattern, Handler handler) {
  assert(pattern.starts_with('/') && handler);
  assert(std::ranges::none_of(routes_, [&](const Route& r) { return r.pattern == pattern; }));
  // Inserts before the first shorter pattern, so "/a/" lands ahead of "/" whichever was added
  // first.
  const auto at = std::ranges::find_if(routes_, [&](const Route& r) { return r.pattern.size() < pattern.size(); });
  routes_.insert(at, Route{std::move(pattern), std::move(handler)});
}

const Mux::Route* Mux::route(std::string_view path) const {
  for (const Route& r : routes_) {
    const bool subtree = r.pattern.ends_with('/');
    // "/a/" takes "/a/b" but not "/a".
    if (subtree ? path.starts_with(r.pattern) : path == r.pattern) return &r;
  }
  return nullptr;
}

const std::string* Mux::match(std::string_view path) const {
  const Route* r = route(path);
  return r != nullptr ? &r->pattern : nullptr;
}

void Mux::serve(Exchange& exchange) const {
  const Request& request = exchange.request();
  if (!request.path.starts_with('/')) {
    Response refused{.status = 400};
    refused.headers.set("Connection", "close");
    (void)exchange.respond(std::move(refused));
    return;
  }
  const std::string path = decoded_path(request);
  // "/a//b?x=1" is sent to "/a/b?x=1". The clean path is escaped again, so the new request decodes
  // to that same clean path and is not redirected a second time.
  if (const std::string clean = clean_path(path); clean != path) {
    Response moved{.status = 301};
    moved.headers.set("Location", escape_path(clean) + (request.query.empty() ? "" : "?" + request.query));
    (void)exchange.respond(std::move(moved));
    return;
  }
  if (const Route* r = route(path)) {
    r->handler(exchange);
    return;
  }
  Response missing{.status = 404, .body = "404 page not found\n"};
  missing.headers.set("Content-Type", "text/plain; charset=utf-8");
  missing.headers.set("X-Content-Type-Options", "nosniff");
  (void)exchange.respond(std::move(missing));
}

}  // namespace common::http
