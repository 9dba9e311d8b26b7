#pragma once
// The path multiplexer of the HTTP server: patterns to handlers, matched on the request's decoded
// path. A pattern ending in "/" owns its whole subtree ("/a/" matches "/a/" and "/a/b", not "/a");
// any other pattern matches its path exactly; the longest matching pattern wins. A path with "." or
// ".." segments or an empty segment ("//") is answered 301 to its cleaned form (query kept), so no
// handler ever sees one; a target that is not a path ("*") is answered 400. Without a matching
// pattern the answer is 404 "404 page not found" (text); register "/" to take every other path.
//
// Threading: register every pattern before serving; serving is then read-only and may run on any
// number of connection tasks at once.

#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"

namespace common::http {

// The request's path with its percent escapes decoded; the raw path when an escape is malformed.
std::string decoded_path(const Request& request);

// The path with "." and ".." segments resolved and empty segments dropped, beginning with "/" and
// keeping a final "/" (except for "/" itself): "/a/../b" gives "/b", "a//b/" gives "/a/b/", "" "/".
std::string clean_path(std::string_view path);

// The path with the bytes that may not stand in a path as they are (controls, space, '"', '#', '%',
// '<', '>', '?', '`', '{', '}', '^', '|', '\', and bytes above 0x7e) percent-escaped.
std::string escape_path(std::string_view path);

class Mux {
 public:
  // REQUIRES: `pattern` begins with "/", is not registered yet; `handler` is callable.
  void handle(std::string pattern, Handler handler);

  // The pattern that serves the clean path `path`, or nullptr.
  const std::string* match(std::string_view path) const;

  // Serves one exchange: redirects, dispatches, or answers 400/404 as above.
  void serve(Exchange& exchange) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* route(std::string_view path) const;
  std::vector<Route> routes_;  // longest pattern first
};

}  // namespace common::http
