/*
 * Checks the date functions and the range parser directly, then whole answers, by feeding raw
 * request text to a handler through an in-memory connection and searching the raw text that comes
 * back. The served content is ten known bytes, so a wrong offset shows in the body. The condition
 * tests pin the modification time, while the serve_file() test takes it from a real temporary
 * file.
 */
#include "common/http_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/http_memory_test_support.h"
#include "common/temp_dir_test_support.h"

namespace common::http {
namespace {

TEST(HttpDate, KnownAnswersBothWays) {
  const Time reference = Time::from_unix(1'136'239'445);  // Go's reference time
  EXPECT_EQ(format_http_date(reference), "Mon, 02 Jan 2006 22:04:05 GMT");
  EXPECT_EQ(format_http_date(Time::from_unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The fraction .999 is dropped, not rounded up to 08:00:01.
  EXPECT_EQ(format_http_date(Time::from_unix(1'800'000'000, 999'000'000)), "Fri, 15 Jan 2027 08:00:00 GMT");
  EXPECT_EQ(parse_http_date("Mon, 02 Jan 2006 22:04:05 GMT")->unix_seconds(), 1'136'239'445);
  // The bad texts fail at different checks: zone, length (the form with the long weekday has 30
  // characters), month name, day range and empty input.
  for (const char* bad : {"Mon, 02 Jan 2006 22:04:05 UTC", "Monday, 02-Jan-06 22:04:05 GMT", "Mon, 02 Foo 2006 22:04:05 GMT",
                          "Mon, 32 Jan 2006 22:04:05 GMT", ""}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(ParseRange, SpecsOfTenBytes) {
  using Ranges = std::vector<ByteRange>;
  // "20-" starts past ten bytes and drops out of its list without failing the others; "-40" and
  // "5-99" are cut to the content. Results are start and length, so "7-" is {7, 3}.
  const std::pair<std::string, Ranges> good[] = {
      {"", {}},
      {"bytes=0-3", {{0, 4}}},
      {"bytes=7-", {{7, 3}}},
      {"bytes=-4", {{6, 4}}},
      {"bytes=-40", {{0, 10}}},
      {"bytes=5-99", {{5, 5}}},
      {"bytes= 0-0 , 20-, 9-9", {{0, 1}, {9, 1}}},
      {"bytes=0-1,,2-3", {{0, 2}, {2, 2}}},
  };
  for (const auto& [header, want] : good) {
    auto ranges = parse_range(header, 10);
    ASSERT_TRUE(ranges) << header << ": " << ranges.error().message();
    EXPECT_EQ(*ranges, want) << header;
  }
  // "10-12" is the edge: the last position of ten bytes is 9, so it starts past the end. "3-1" is
  // malformed whatever the size.
  const std::pair<std::string, std::string> bad[] = {
      {"bytes=20-", "invalid range: failed to overlap"}, {"bytes=10-12", "invalid range: failed to overlap"},
      {"bytes=-0", "invalid range: failed to overlap"},  {"items=0-1", "invalid range"},
      {"bytes=3-1", "invalid range"},                    {"bytes=x-1", "invalid range"},
      {"bytes=-", "invalid range"},                      {"bytes=5", "invalid range"},
      {"bytes=--1", "invalid range"},                    {"bytes=+1-2", "invalid range"},
  };
  for (const auto& [header, message] : bad) {
    auto ranges = parse_range(header, 10);
    // Has to be an ASSERT, since error() below makes sense only on a failed result.
    ASSERT_FALSE(ranges) << header;
    EXPECT_EQ(ranges.error().message(), message) << header;
  }
}

// The answer to GET / with `fields` ("Name: value\r\n" lines) for ten bytes modified at
// Mon, 02 Jan 2006 22:04:05 GMT, tagged "v1".
std::string get_content(const std::string& fields, const std::string& method = "GET") {
  // The tag is a strong one, so it can also match in If-Match and If-Range, which refuse weak
  // tags.
  const ContentInfo info{.content_type = "application/zip", .modified = Time::from_unix(1'136'239'445), .etag = "\"v1\""};
  return testing::serve_in_memory([&](Exchange& exchange) { serve_content(exchange, info, "0123456789"); },
                                  method + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
}

TEST(ServeContent, RangesAndConditions) {
  struct Case {
    std::string fields;
    std::string status_line;
    std::vector<std::string> contains;
    std::string body;
  };
  const std::string date = "Mon, 02 Jan 2006 22:04:05 GMT";
  // One second less, the smallest step the comparison can see.
  const std::string earlier = "Mon, 02 Jan 2006 22:04:04 GMT";
  // Where If-None-Match and If-Modified-Since come together they contradict each other, which
  // shows the one that counts: the weak match of "v1" gives 304 although the earlier date alone
  // would give 200, and "v2" gives 200 although the equal date alone would give 304.
  const Case cases[] = {
      {"", "HTTP/1.1 200", {"Accept-Ranges: bytes", "Last-Modified: " + date, "ETag: \"v1\"", "Content-Type: application/zip"},
       "0123456789"},
      {"Range: bytes=0-3\r\n", "HTTP/1.1 206", {"Content-Range: bytes 0-3/10", "Content-Length: 4"}, "0123"},
      {"Range: bytes=-2\r\n", "HTTP/1.1 206", {"Content-Range: bytes 8-9/10"}, "89"},
      {"Range: bytes=20-\r\n", "HTTP/1.1 416", {"Content-Range: bytes */10"}, "invalid range: failed to overlap\n"},
      {"Range: bytes=0-1,4-5\r\n", "HTTP/1.1 200", {}, "0123456789"},
      {"If-Modified-Since: " + date + "\r\n", "HTTP/1.1 304", {"Last-Modified: " + date}, ""},
      {"If-Modified-Since: " + earlier + "\r\n", "HTTP/1.1 200", {}, "0123456789"},
      {"If-None-Match: \"v0\", W/\"v1\"\r\nIf-Modified-Since: " + earlier + "\r\n", "HTTP/1.1 304", {}, ""},
      {"If-None-Match: \"v2\"\r\nIf-Modified-Since: " + date + "\r\n", "HTTP/1.1 200", {}, "0123456789"},
      {"If-Match: \"v2\"\r\n", "HTTP/1.1 412", {}, ""},
      {"If-Unmodified-Since: " + earlier + "\r\n", "HTTP/1.1 412", {}, ""},
      {"If-Match: \"v1\"\r\nRange: bytes=9-\r\n", "HTTP/1.1 206", {}, "9"},
      {"If-Range: \"v1\"\r\nRange: bytes=1-2\r\n", "HTTP/1.1 206", {}, "12"},
      {"If-Range: \"v0\"\r\nRange: bytes=1-2\r\n", "HTTP/1.1 200", {}, "0123456789"},
      {"If-Range: " + date + "\r\nRange: bytes=1-2\r\n", "HTTP/1.1 206", {}, "12"},
      {"If-Range: " + earlier + "\r\nRange: bytes=1-2\r\n", "HTTP/1.1 200", {}, "0123456789"},
  };
  for (const Case& c : cases) {
    const std::string answer = get_content(c.fields);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.fields << "\n" << answer;
    // The line end is part of the search, so a value with extra text after it does not pass.
    for (const std::string& field : c.contains) EXPECT_NE(answer.find(field + "\r\n"), std::string::npos) << answer;
    const std::size_t head_end = answer.find("\r\n\r\n");
    // The test must stop here on a miss: npos + 4 would wrap to 3, and the next line would compare
    // text from inside the status line.
    ASSERT_NE(head_end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(head_end + 4), c.body) << c.fields;
  }
  // For a method other than GET and HEAD, a match on If-None-Match means 412, not 304.
  EXPECT_TRUE(get_content("If-None-Match: *\r\n", "POST").starts_with("HTTP/1.1 412"));
}

TEST(ServeFile, ReadsOnlyTheRangeAndReportsAMissingFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "miner.zip";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is served.
  std::ofstream(path) << "0123456789";
  const std::string answer = testing::serve_in_memory(
      [&](Exchange& exchange) { ASSERT_TRUE(serve_file(exchange, path, "application/zip")); },
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=0-3\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n0123")) << answer;
  EXPECT_NE(answer.find("Last-Modified: "), std::string::npos);

  const std::string missing = testing::serve_in_memory(
      [&](Exchange& exchange) {
        // A failed open leaves the exchange unanswered, so the handler can still send its own 404.
        auto served = serve_file(exchange, dir.path() / "gone.zip", "application/zip");
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().message(), "open " + (dir.path() / "gone.zip").string() + ": no such file or directory");
        (void)exchange.respond({.status = 404});
      },
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
}

TEST(ServeOpenFile, ServesTheOpenFileWithTheCallersFieldsOnEveryAnswer) {
  testing::TempDir dir;
  const auto path = dir.path() / "miner.zip";
  std::ofstream(path) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Has the same length as the first file, so the size cannot tell which one was read, but the
  // bytes can: 2-4 is "234" in the open file and "cde" in this one.
  std::ofstream(dir.path() / "next.zip") << "abcdefghij";
  std::filesystem::rename(dir.path() / "next.zip", path);  // the name now holds another file
  ContentInfo info{.content_type = "application/zip", .modified = Time::from_unix(1'136'239'445), .etag = {}};
  info.headers.add("Content-Disposition", "attachment; filename=\"a.zip\"");
  info.headers.add("Content-Type", "text/plain");  // the content's own field wins
  const auto serve = [&](const std::string& fields) {
    return testing::serve_in_memory(
        [&](Exchange& exchange) { ASSERT_TRUE(serve_open_file(exchange, fd, path, info, 10)); },
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
  };
  const std::string part = serve("Range: bytes=2-4\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
  EXPECT_TRUE(part.ends_with("\r\n\r\n234")) << part;
  EXPECT_NE(part.find("Content-Type: application/zip\r\n"), std::string::npos) << part;
  EXPECT_EQ(part.find("text/plain"), std::string::npos) << part;
  const std::string unchanged = serve("If-Modified-Since: Mon, 02 Jan 2006 22:04:05 GMT\r\n");
  EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 304")) << unchanged;
  // The 304 returns early from plan(), yet add_fields() still runs on it, so the caller's field
  // must be there as well.
  for (const std::string& answer : {part, unchanged}) {
    EXPECT_NE(answer.find("Content-Disposition: attachment; filename=\"a.zip\"\r\n"), std::string::npos) << answer;
  }
  ::close(fd);
}

}  // namespace
}  // namespace common::http
