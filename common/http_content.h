#pragma once
// Answers that serve one body of content, from memory or from a file, as downloads need them:
// byte ranges ("Range: bytes=0-3" gives 206 with those bytes and a Content-Range; a range that
// starts past the end gives 416 with "Content-Range: bytes */<size>"), and conditional requests
// (If-Match and If-Unmodified-Since give 412; If-None-Match and, without it, If-Modified-Since give
// 304 to GET and HEAD; If-Range keeps the range only while the content is unchanged). A request for
// several ranges is served whole (a client must accept that). Times compare to the second.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_server.h"
#include "common/timestamp.h"

namespace common::http {

// What the answer says about the content besides its bytes.
struct ContentInfo {
  std::string content_type = "application/octet-stream";
  Time modified{};   // zero: no Last-Modified, and date conditions never hold
  std::string etag;  // a quoted entity tag ("\"v1\"", W/"v1"), or empty for none
  // Fields every answer carries besides those the content gives it (a download's file name, say);
  // a field of the same name that the answer sets itself wins.
  Headers headers{};
};

// One satisfiable byte range: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

inline constexpr Sentinel kInvalidRangeError{"invalid range"};
inline constexpr Sentinel kRangeNotSatisfiableError{"invalid range: failed to overlap"};

// The ranges of a Range header for content of `size` bytes: "bytes=" then comma-separated
// "first-last", "first-" or "-suffix" ranges (white space around them allowed, empty ones skipped);
// a last position past the end is cut to the end, a suffix longer than the content takes all of
// it. Ranges that start past the end are dropped; when none is left: kRangeNotSatisfiableError.
// A malformed header or range: kInvalidRangeError. An empty header gives no ranges.
Result<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size);

// An HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate), of the second of `time`.
std::string format_http_date(const Time& time);
// The time of an IMF-fixdate. Error: "invalid http date".
Result<Time> parse_http_date(std::string_view text);

// Answers the exchange with `body` as the content described by `info`.
void serve_content(Exchange& exchange, const ContentInfo& info, std::string_view body);

// Answers the exchange with the file at `path`, its modification time as Last-Modified; reads only
// the bytes the answer carries. Errors (nothing answered): the file's open and read errors.
Status serve_file(Exchange& exchange, const std::filesystem::path& path, std::string content_type);

// The same with a file the caller opened and examined already (a regular file of `size` bytes,
// `path` its name in errors; info.modified its modification time), so that what the caller checked
// of it (a digest, say) and the bytes sent come from one file even when its name is given to
// another meanwhile. Reads with pread only; the descriptor stays the caller's.
Status serve_open_file(Exchange& exchange, int fd, const std::filesystem::path& path, const ContentInfo& info,
                       std::uint64_t size);

}  // namespace common::http
