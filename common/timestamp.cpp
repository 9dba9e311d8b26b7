/*
 * Converts between instants, calendar fields and RFC 3339 text. An instant is held as whole
 * seconds since 1970, a nanosecond part in [0, 1e9) and a display offset, which formatting applies
 * and comparison ignores. from_unix normalises the nanosecond part and resets the offset to UTC,
 * so from_civil and operator+ set the offset after calling it. Formatting goes through civil() to
 * the day-count helpers. Parsing walks the text once and checks ranges itself before calling
 * from_civil, which would carry bad values over instead of refusing them.
 */
#include "common/timestamp.h"

#include <ctime>
#include <limits>

#include "common/strconv.h"

namespace common {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Quoted in error texts only; the parser's steps are written out in parse().
constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

// Rounds towards minus infinity where C++ division truncates towards zero, so instants before 1970
// fall on the right day: -1 / 86'400 is 0, but floor_div gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The 153 / 5 step reproduces the pattern of 31 and 30 day
  // months: January is shifted month 10, and (153 * 10 + 2) / 5 puts its first day at 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146'097 days, and 719'468 days lie between 0000-03-01 and 1970-01-01. For the
  // latter date era is 4 and doe 135'080, so 584'388 + 135'080 - 719'468 is 0.
  return era * 146'097 + doe - 719'468;
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras.
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term serves the final day of an era:
  // doe 146'096 gives 145'999 / 365 = 399, where 146'000 / 365 would give year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 is March; 10 and 11 are January and February, which belong to the next calendar year,
  // hence the added one below.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1..12, as it indexes the table; the parser checks it before calling.
int days_in_month(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Year as Go writes it: at least four digits, a leading '-' before the padded magnitude.
void append_year(std::string& out, std::int64_t year) {
  // The sign is written apart because a width of four would count it: -5 becomes "-0005", not
  // "-005".
  if (year < 0) {
    out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:04d}", -year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  }
}

std::string format_rfc3339_with(const Time& t, bool with_fraction) {
  const CivilTime c = t.civil();
  std::string out;
  append_year(out, c.year);
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute,
                 c.second);
  if (with_fraction && c.nanosecond != 0) {
    // Padding to nine digits comes first, so that 1 keeps its leading zeros and 120'000'000
    // shortens to "12".
    std::string fraction = fmt::format("{:09d}", c.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const int offset = t.offset_seconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Works on the magnitude so the sign appears once: -19'800 gives 330 minutes and "-05:30".
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

bool is_digit_at(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads RFC 3339 text element by element, the way Go's layout-driven parser walks
// "2006-01-02T15:04:05Z07:00", so that errors name the same elements.
class Rfc3339Parser {
 public:
  // The parser views the text, which must outlive it, and parse() uses it up, so each text needs a
  // new parser.
  explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> parse() {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, nanosecond = 0, offset = 0;
    if (!take_year(year)) return cannot_parse("2006");
    if (!literal('-')) return cannot_parse("-");
    if (!take_number(month, true)) return cannot_parse("01");
    if (month < 1 || month > 12) return out_of_range("month");
    if (!literal('-')) return cannot_parse("-");
    if (!take_number(day, true)) return cannot_parse("02");
    if (!literal('T')) return cannot_parse("T");
    if (!take_number(hour, false)) return cannot_parse("15");
    if (hour > 23) return out_of_range("hour");
    if (!literal(':')) return cannot_parse(":");
    if (!take_number(minute, true)) return cannot_parse("04");
    if (minute > 59) return out_of_range("minute");
    if (!literal(':')) return cannot_parse(":");
    if (!take_number(second, true)) return cannot_parse("05");
    if (second > 59) return out_of_range("second");
    take_fraction(nanosecond);
    if (auto zone = take_zone(offset); !zone) return std::unexpected(zone.error());
    if (!rest_.empty()) return fail("parsing time {}: extra text: {}", quote_bytes(text_), quote_bytes(rest_));
    // The day is judged last because its limit needs the month and year; by then syntax errors and
    // extra text have already been reported.
    if (day < 1 || day > days_in_month(month, year)) return fail("parsing time {}: day out of range", quote_bytes(text_));
    return Time::from_civil(year, month, day, hour, minute, second, nanosecond, offset);
  }

 private:
  // Quotes the input from the start of the element that failed, so it must be called before
  // another element is tried.
  std::unexpected<Error> cannot_parse(std::string_view layout_element) const {
    return fail("parsing time {} as {}: cannot parse {} as {}", quote_bytes(text_), quote_bytes(kRfc3339Layout),
                quote_bytes(element_start_), quote_bytes(layout_element));
  }
  std::unexpected<Error> out_of_range(std::string_view what) const {
    return fail("parsing time {}: {} out of range", quote_bytes(text_), what);
  }

  bool literal(char c) {
    element_start_ = rest_;
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool take_year(std::int64_t& year) {
    element_start_ = rest_;
    if (rest_.size() < 4) return false;
    year = 0;
    for (int i = 0; i < 4; ++i) {
      if (!is_digit_at(rest_, i)) return false;
      year = year * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(4);
    return true;
  }

  // Two digits, or (when not fixed) one digit not followed by another.
  bool take_number(int& out, bool fixed) {
    element_start_ = rest_;
    if (!is_digit_at(rest_, 0)) return false;
    if (!is_digit_at(rest_, 1)) {
      // A fixed element refuses a single digit, while the hour accepts it: "3:31" reads as hour 3.
      if (fixed) return false;
      out = rest_[0] - '0';
      rest_.remove_prefix(1);
      return true;
    }
    out = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return true;
  }

  // An optional fraction of the second; digits past the ninth are read and ignored.
  void take_fraction(int& nanosecond) {
    // A point or comma without a digit after it is left unread, and take_zone then reports it as a
    // bad zone.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !is_digit_at(rest_, 1)) return;
    std::size_t n = 1;
    int scale = 100'000'000;
    nanosecond = 0;
    // scale falls to 0 after nine digits, so further ones add nothing and the sum stays below one
    // second. A lone "5" gives 500'000'000.
    for (; is_digit_at(rest_, n); ++n) {
      nanosecond += (rest_[n] - '0') * scale;
      scale /= 10;
    }
    rest_.remove_prefix(n);
  }

  Status take_zone(int& offset) {
    element_start_ = rest_;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      offset = 0;
      return {};
    }
    if (rest_.size() < 6 || rest_[3] != ':') return cannot_parse("Z07:00");
    // Go reads the hour, then the minute if the hour was good, judges their ranges, and only
    // then the sign; a range error outranks bad syntax found along the way.
    const bool hours_ok = is_digit_at(rest_, 1) && is_digit_at(rest_, 2);
    // Minutes count only after good hours, so "+0x:99" is a syntax error and not a minute out of
    // range.
    const bool minutes_ok = hours_ok && is_digit_at(rest_, 4) && is_digit_at(rest_, 5);
    const int hours = hours_ok ? (rest_[1] - '0') * 10 + (rest_[2] - '0') : 0;
    const int minutes = minutes_ok ? (rest_[4] - '0') * 10 + (rest_[5] - '0') : 0;
    // Offsets of 24 hours or 60 minutes occur in the wild and are accepted.
    if (minutes > 60) return out_of_range("time zone offset minute");
    if (hours > 24) return out_of_range("time zone offset hour");
    // Bad hours also leave minutes_ok false, so this test covers both.
    if (!minutes_ok || (rest_[0] != '+' && rest_[0] != '-')) return cannot_parse("Z07:00");
    offset = (hours * 60 + minutes) * 60 * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return {};
  }

  // text_ stays whole for error texts, rest_ is the part not yet read, and element_start_ is rest_
  // as it was when the latest element began.
  std::string_view text_;
  std::string_view rest_;
  std::string_view element_start_;
};

}  // namespace

Time Time::from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  Time t;
  // Flooring keeps the nanosecond part non-negative: -1 ns becomes second -1 and 999'999'999 ns.
  t.seconds_ = seconds + floor_div(nanoseconds, kNanosPerSecond);
  t.nanoseconds_ = static_cast<std::int32_t>(nanoseconds - floor_div(nanoseconds, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = 0;
  return t;
}

Time Time::from_system(std::chrono::system_clock::time_point point) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
  return from_unix(0, ns);
}

Time Time::from_civil(std::int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                      int offset_seconds) {
  const std::int64_t month0 = month - 1;
  // Whole years are carried out of the month first: month 13 of 2023 has month0 12, giving year
  // 2024 and month 1.
  year += floor_div(month0, 12);
  const int normalized_month = static_cast<int>(month0 - floor_div(month0, 12) * 12) + 1;
  // Days are added to the first of the month, so day 0 is the last day of the month before.
  const std::int64_t days = days_from_civil(year, normalized_month, 1) + (day - 1);
  const std::int64_t seconds =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset_seconds;
  return from_unix(seconds, nanosecond).with_offset(offset_seconds);
}

CivilTime Time::civil() const {
  const std::int64_t local_seconds = seconds_ + offset_;
  // Flooring keeps in_day within 0..86'399 before 1970 too: local second -1 is day -1 at 23:59:59.
  const std::int64_t days = floor_div(local_seconds, kSecondsPerDay);
  const std::int64_t in_day = local_seconds - days * kSecondsPerDay;
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(in_day / 3600);
  c.minute = static_cast<int>(in_day / 60 % 60);
  c.second = static_cast<int>(in_day % 60);
  c.nanosecond = nanoseconds_;
  return c;
}

Time Time::with_offset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::local() const {
  const std::time_t seconds = static_cast<std::time_t>(seconds_);
  std::tm fields{};
  // localtime_r fails when the year does not fit its result; the time is then shown in UTC.
  // Otherwise the offset is the one in force at this instant.
  if (localtime_r(&seconds, &fields) == nullptr) return utc();
  return with_offset(static_cast<int>(fields.tm_gmtoff));
}

Time Time::operator+(Duration d) const {
  const std::int64_t ns = d.count();
  // Quotient and remainder share the sign of ns, and from_unix settles any borrow: 0.15 s less 250
  // ms gives -100'000'000 ns, which becomes second -1 and 900'000'000 ns.
  Time t = from_unix(seconds_ + ns / kNanosPerSecond, nanoseconds_ + ns % kNanosPerSecond);
  t.offset_ = offset_;
  return t;
}

Duration Time::operator-(const Time& other) const {
  // 64 bits of nanoseconds span about 292 years, so the product is formed in 128 bits and clamped
  // below.
  const __int128 ns = static_cast<__int128>(seconds_ - other.seconds_) * kNanosPerSecond +
                      (nanoseconds_ - other.nanoseconds_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(ns));
}

std::strong_ordering Time::operator<=>(const Time& other) const {
  // Seconds can decide alone because the nanosecond part never reaches a full second.
  if (auto c = seconds_ <=> other.seconds_; c != 0) return c;
  return nanoseconds_ <=> other.nanoseconds_;
}

std::string format_rfc3339(const Time& t) { return format_rfc3339_with(t, false); }

std::string format_rfc3339_nano(const Time& t) { return format_rfc3339_with(t, true); }

std::string format_log_prefix(const Time& t) {
  const CivilTime c = t.civil();
  std::string out;
  append_year(out, c.year);
  fmt::format_to(std::back_inserter(out), "/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.month, c.day, c.hour, c.minute,
                 c.second);
  return out;
}

Result<Time> parse_rfc3339(std::string_view text) { return Rfc3339Parser(text).parse(); }

}  // namespace common
