/*
 * Checks the path multiplexer in three steps: path cleaning alone, pattern lookup alone, then
 * whole exchanges over an in-memory connection. The last two build their Mux with routes(), whose
 * handlers answer with their own pattern, so a response body tells which route ran.
 */
#include "common/http_mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http_memory_test_support.h"

namespace common::http {
namespace {

// The raw answer of `mux` to one request written as `head` (request line and fields, without the
// blank line).
std::string answer(const Mux& mux, const std::string& head) {
  // The first CRLF ends the last line of `head`; "Connection: close" asks the server to end after
  // this one answer.
  return testing::serve_in_memory([&](Exchange& exchange) { mux.serve(exchange); },
                                  head + "\r\nHost: x\r\nConnection: close\r\n\r\n");
}

Mux routes(std::vector<std::string> patterns) {
  Mux mux;
  for (const std::string& pattern : patterns) {
    // Captures a copy, since the handler outlives `patterns`.
    mux.handle(pattern, [pattern](Exchange& exchange) { (void)exchange.respond({.body = "route " + pattern}); });
  }
  return mux;
}

TEST(CleanPath, ResolvesDotsAndEmptySegments) {
  // ".." at the root stays there, and dots inside a longer segment are ordinary characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},          {"/a/../b", "/b"},   {"/a/./b/", "/a/b/"},
      {"a//b/", "/a/b/"}, {"/../..", "/"},      {"/a/b/..", "/a"},    {"/a/b/../", "/a/"}, {"/.", "/"},
      {"/a..b/.c", "/a..b/.c"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(clean_path(path), clean) << path;
}

TEST(Mux, SubtreePatternsOwnTheirPathsAndTheLongestWins) {
  // Not registered longest first: "/a/b/c" fits "/", "/a/" and "/a/b/", and must still get the
  // last.
  const Mux mux = routes({"/", "/a/", "/a", "/a/b/", "/exact"});
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a/"},  {"/a/", "/a/"},        {"/a", "/a"},        {"/a/b/c", "/a/b/"},
      {"/a/b/", "/a/b/"}, {"/exact", "/exact"}, {"/exact/x", "/"},   {"/ab", "/"},
  };
  for (const auto& [path, pattern] : cases) {
    const std::string* matched = mux.match(path);
    // Stops here on null, before the dereference below.
    ASSERT_NE(matched, nullptr) << path;
    EXPECT_EQ(*matched, pattern) << path;
  }
  EXPECT_EQ(routes({"/a/"}).match("/a"), nullptr);
}

TEST(Mux, AnswersUncleanPathsWithARedirectAndUnknownOnesWith404) {
  const Mux mux = routes({"/a/", "/b"});
  struct Case {
    std::string head, status_line, contains;
  };
  // Matching sees decoded paths: "%2e%2e" is cleaned as "..", "/a%2Fx" is served as "/a/x", and
  // Location escapes the space again.
  const Case cases[] = {
      {"GET /a/x HTTP/1.1", "HTTP/1.1 200", "route /a/"},
      {"GET /a/../b?x=1 HTTP/1.1", "HTTP/1.1 301", "Location: /b?x=1\r\n"},
      {"GET //b HTTP/1.1", "HTTP/1.1 301", "Location: /b\r\n"},
      {"GET /a/%2e%2e/b HTTP/1.1", "HTTP/1.1 301", "Location: /b\r\n"},
      {"GET /a/./c%20d HTTP/1.1", "HTTP/1.1 301", "Location: /a/c%20d\r\n"},
      {"GET /a%2Fx HTTP/1.1", "HTTP/1.1 200", "route /a/"},
      {"GET /c HTTP/1.1", "HTTP/1.1 404", "404 page not found\n"},
      {"OPTIONS * HTTP/1.1", "HTTP/1.1 400", "Connection: close"},
  };
  for (const Case& c : cases) {
    const std::string written = answer(mux, c.head);
    EXPECT_TRUE(written.starts_with(c.status_line)) << c.head << "\n" << written;
    EXPECT_NE(written.find(c.contains), std::string::npos) << c.head << "\n" << written;
  }
}

}  // namespace
}  // namespace common::http
