/*
 * Turns a request and a description of some content into a full, partial, bodiless or error
 * answer. plan() settles the status, headers and byte range from metadata alone; serve_content()
 * and serve_open_file() then fetch the chosen bytes, and add_fields() runs last so that the
 * planned headers win. serve_file() opens and examines a file, then hands its descriptor to
 * serve_open_file(). parse_range() and the date functions do the text work for plan().
 */
#include "common/http_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/strconv.h"
#include "common/strings.h"

namespace common::http {
namespace {

// Starts at Thursday because day 0, 1 January 1970, was one; format_http_date() indexes it by days
// since then, modulo 7.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Signs are refused before parse_uint() sees them, so the "-1" left over from "bytes=--1" is
// malformed rather than a number.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  auto value = parse_uint(text, 10, 63);
  return value ? std::optional(*value) : std::nullopt;
}

// The entity tags of an If-Match or If-None-Match list; "*" stands for any.
bool etag_listed(std::string_view list, std::string_view etag, bool weak) {
  const auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    // Without a tag only "*" can match, but the loop goes on because a "*" may still follow.
    if (etag.empty()) continue;
    if (weak ? opaque(entry) == opaque(etag) : (!entry.starts_with("W/") && !etag.starts_with("W/") && entry == etag)) {
      return true;
    }
  }
  return false;
}

// Whether the content changed after the date of `header` (to the second); nullopt when there is no
// usable date on either side.
std::optional<bool> modified_since(const Request& request, std::string_view header, const Time& modified) {
  const auto value = request.headers.get(header);
  if (!value || modified.is_zero() || modified.unix_seconds() == 0) return std::nullopt;
  auto date = parse_http_date(*value);
  if (!date) return std::nullopt;
  return modified.unix_seconds() > date->unix_seconds();
}

// What the answer will be: its status, headers and the range of the content it carries (nullopt:
// no body at all).
struct Plan {
  Response head;
  // Unset for 304, 412 and 416, so the callers leave head.body as plan() made it; for 416 that is
  // the error text.
  std::optional<ByteRange> body;
};

Plan plan(const Request& request, const ContentInfo& info, std::uint64_t size) {
  Plan p;
  if (!info.modified.is_zero() && info.modified.unix_seconds() != 0) {
    p.head.headers.set("Last-Modified", format_http_date(info.modified));
  }
  if (!info.etag.empty()) p.head.headers.set("ETag", info.etag);
  const bool read = request.method == "GET" || request.method == "HEAD";

  // An If-Match header, even one that matches, keeps If-Unmodified-Since from being looked at.
  // Without it, a missing or unreadable date counts as "not modified" and the request goes on.
  if (const auto if_match = request.headers.get("If-Match")) {
    if (!etag_listed(*if_match, info.etag, false)) return {.head = {.status = 412}, .body = std::nullopt};
  } else if (modified_since(request, "If-Unmodified-Since", info.modified).value_or(false)) {
    return {.head = {.status = 412}, .body = std::nullopt};
  }
  // If-None-Match likewise shuts out If-Modified-Since. The comparison with false below needs a
  // real answer: nullopt is not equal to false, so an unusable date leads to the content, not to
  // 304.
  if (const auto if_none_match = request.headers.get("If-None-Match")) {
    if (etag_listed(*if_none_match, info.etag, true)) {
      p.head.status = read ? 304 : 412;
      return p;
    }
  } else if (read && modified_since(request, "If-Modified-Since", info.modified) == false) {
    p.head.status = 304;
    return p;
  }

  p.head.headers.set("Accept-Ranges", "bytes");
  p.head.headers.set("Content-Type", info.content_type);
  std::string_view range = request.headers.get("Range").value_or("");
  if (const auto if_range = request.headers.get("If-Range"); if_range && !range.empty()) {
    const std::string_view tag = trim_space(*if_range);
    // Stays false when If-Range is neither a matching strong tag nor a matching date, so doubt
    // leads to the whole content instead of a part that may not fit what the client holds.
    bool unchanged = false;
    if (tag.starts_with('"') || tag.starts_with("W/")) {
      unchanged = !tag.starts_with("W/") && !info.etag.empty() && tag == info.etag;  // strong match only
    } else if (const auto date = parse_http_date(tag)) {
      unchanged = !info.modified.is_zero() && date->unix_seconds() == info.modified.unix_seconds();
    }
    if (!unchanged) range = {};
  }
  auto ranges = parse_range(read ? range : std::string_view(), size);
  if (!ranges) {
    if (ranges.error().is(kRangeNotSatisfiableError)) p.head.headers.set("Content-Range", fmt::format("bytes */{}", size));
    p.head.status = 416;
    p.head.body = ranges.error().message() + "\n";
    p.head.headers.set("Content-Type", "text/plain; charset=utf-8");
    return p;
  }
  // Ranges past the end are gone by now, so "bytes=0-1,20-" on ten bytes counts as one range and
  // gives 206. None or several fall through to the whole content.
  if (ranges->size() == 1) {
    const ByteRange r = ranges->front();
    p.head.status = 206;
    // The last position is inclusive: start 0 and length 4 give "bytes 0-3/10". parse_range()
    // yields no range of length 0, so the subtraction cannot wrap.
    p.head.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    p.body = r;
    return p;
  }
  p.body = ByteRange{.start = 0, .length = size};
  return p;
}

// The caller's fields that the answer does not set itself.
void add_fields(Response& head, const ContentInfo& info) {
  for (const auto& [name, value] : info.headers.fields()) {
    if (!head.headers.get(name)) head.headers.add(name, value);
  }
}

}  // namespace

Result<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return fail(kInvalidRangeError);
  std::string_view rest = header.substr(kUnit.size());
  // Tells "bytes=20-" on ten bytes, which must fail, from "bytes=,", which names no range and
  // yields an empty list.
  bool past_end = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view range_text = trim_space(rest.substr(0, comma));
    if (!range_text.empty()) {
      const std::size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) return fail(kInvalidRangeError);
      const std::string_view first = trim_space(range_text.substr(0, dash));
      const std::string_view last = trim_space(range_text.substr(dash + 1));
      if (first.empty()) {
        const auto suffix = decimal(last);
        if (!suffix) return fail(kInvalidRangeError);
        if (*suffix == 0 || size == 0) {
          past_end = true;  // a suffix of nothing selects no byte
        } else {
          // Cutting to size first keeps the subtraction from wrapping: "-40" of ten bytes becomes
          // length 10 from 0.
          const std::uint64_t length = std::min(*suffix, size);
          ranges.push_back({.start = size - length, .length = length});
        }
      } else {
        const auto start = decimal(first);
        if (!start) return fail(kInvalidRangeError);
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = decimal(last);
          // This check comes before the size is considered, so "30-20" is malformed even for ten
          // bytes, not merely past the end.
          if (!end || *end < *start) return fail(kInvalidRangeError);
        }
        if (*start >= size) {
          past_end = true;
        } else {
          // size is at least 1 here because start is below it, so size - 1 cannot wrap. "5-99" of
          // ten bytes stops at 9, giving length 9 - 5 + 1 = 5.
          const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({.start = *start, .length = stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty() && past_end) return fail(kRangeNotSatisfiableError);
  return ranges;
}

std::string format_http_date(const Time& time) {
  const CivilTime c = time.utc().civil();
  // Integer division truncates toward zero, so negative times need the shift to round down: one
  // second before the epoch gives (-1 - 86399) / 86400 = -1, and the modulo below turns that into
  // 6, "Wed".
  const std::int64_t days = time.unix_seconds() >= 0 ? time.unix_seconds() / 86'400
                                                     : (time.unix_seconds() - 86'399) / 86'400;
  const auto weekday = kWeekdays[static_cast<std::size_t>(((days % 7) + 7) % 7)];
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekday, c.day, kMonths[c.month - 1], c.year, c.hour,
                     c.minute, c.second);
}

Result<Time> parse_http_date(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  text = trim_space(text);
  const auto invalid = [] { return fail("invalid http date"); };
  // The length test has to come first: the fixed offsets here and below rely on there being 29
  // characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return invalid();
  }
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  const auto day = decimal(text.substr(5, 2));
  const auto year = decimal(text.substr(12, 4));
  const auto hour = decimal(text.substr(17, 2));
  const auto minute = decimal(text.substr(20, 2));
  const auto second = decimal(text.substr(23, 2));
  if (month == 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return invalid();
  }
  return Time::from_civil(static_cast<std::int64_t>(*year), month, static_cast<int>(*day), static_cast<int>(*hour),
                          static_cast<int>(*minute), static_cast<int>(*second), 0);
}

void serve_content(Exchange& exchange, const ContentInfo& info, std::string_view body) {
  Plan p = plan(exchange.request(), info, body.size());
  if (p.body) p.head.body = std::string(body.substr(p.body->start, p.body->length));
  add_fields(p.head, info);
  (void)exchange.respond(std::move(p.head));
}

Status serve_file(Exchange& exchange, const std::filesystem::path& path, std::string content_type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the descriptor, not the path, so that size and time belong to the file that will be read.
  if (::fstat(fd, &st) != 0) return fail(path_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path_error("read", path, EISDIR));
  const ContentInfo info{.content_type = std::move(content_type),
                         .modified = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                         .etag = {}};
  return serve_open_file(exchange, fd, path, info, static_cast<std::uint64_t>(st.st_size));
}

Status serve_open_file(Exchange& exchange, int fd, const std::filesystem::path& path, const ContentInfo& info,
                       std::uint64_t size) {
  Plan p = plan(exchange.request(), info, size);
  if (p.body) {
    p.head.body.resize(p.body->length);
    std::size_t done = 0;
    // The whole range is in memory before respond() is called, so a read error returns with the
    // exchange still unanswered. A short read advances done, and the next pread() continues from
    // there.
    while (done < p.body->length) {
      const ssize_t n = ::pread(fd, p.head.body.data() + done, p.body->length - done,
                                static_cast<off_t>(p.body->start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(path_error("read", path, errno));
      if (n == 0) return fail(path_error("read", path, EIO));  // the file shrank under us
      done += static_cast<std::size_t>(n);
    }
  }
  add_fields(p.head, info);
  (void)exchange.respond(std::move(p.head));
  return {};
}

}  // namespace common::http
