/*
 * Converts durations to and from text such as "1h30m1.5s", and rounds or truncates them to a
 * multiple of a step. Formatting and parsing work on an unsigned nanosecond magnitude and apply
 * the sign last, so the most negative duration goes through both. The parser rejects values out of
 * range, while rounding clamps to the nearest limit.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/strconv.h"

namespace common {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// One more than the largest positive count, so parse_duration needs a further check for positive
// totals at its end.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Writes value / 10^precision as decimal digits: the whole part, then the fraction without
// trailing zeros (and without the point when the fraction is zero).
std::string fixed_point(std::uint64_t value, int precision) {
  // Takes digits from the right and skips zeros until the first other digit. With precision 6,
  // 1'500'000 drops five zeros, keeps the 5 and leaves 1 as the whole part: "1.5".
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
    value /= 10;
  }
  std::string out = std::to_string(value);
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

struct UnitName {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Both spellings of the micro prefix are read; format_duration writes the micro sign. No entry may
// be 0, which parse_duration takes to mean an unknown unit.
constexpr UnitName kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", 60 * kSecond},
    {"h", 3600 * kSecond},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Below one second a single unit is used, so 1'500 ns gives "1.5µs". From there on, lower units
// stay even when zero: one hour is "1h0m0s". For 5401.5 s, seconds_part is 1.5 s and minutes is
// 90, which gives "30m1.5s" and then "1h30m1.5s".
std::string format_duration(Duration duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Unsigned negation keeps INT64_MIN representable.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  if (u == 0) return "0s";
  if (u < kSecond) {
    if (u < 1'000) out = fixed_point(u, 0) + "ns";
    else if (u < 1'000'000) out = fixed_point(u, 3) + "\u00b5s";
    else out = fixed_point(u, 6) + "ms";
  } else {
    const std::uint64_t seconds_part = u % (60 * kSecond);
    const std::uint64_t minutes = u / (60 * kSecond);
    out = fixed_point(seconds_part, 9) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// Halves go away from zero: 2.5 s to a step of 1 s leaves a remainder of 0.5 s, which is not less
// than half, so the result is 3 s, and -2.5 s becomes -3 s. A zero or negative step returns d
// unchanged.
Duration round_duration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  const std::int64_t value = d.count(), step = m.count();
  // The % operator keeps the sign of value, so it is flipped here to make remainder a distance
  // from zero.
  const std::int64_t remainder = value < 0 ? -(value % step) : value % step;
  // remainder < step/2, computed without overflow.
  const bool less_than_half = static_cast<std::uint64_t>(remainder) * 2 < static_cast<std::uint64_t>(step);
  if (less_than_half) return Duration(value < 0 ? value + remainder : value - remainder);
  const std::int64_t away = step - remainder;
  if (value < 0) {
    // The limit is shifted by away instead of the value, because value - away could itself
    // overflow.
    return value < std::numeric_limits<std::int64_t>::min() + away ? Duration::min() : Duration(value - away);
  }
  return value > std::numeric_limits<std::int64_t>::max() - away ? Duration::max() : Duration(value + away);
}

// Drops the remainder towards zero, so -2.5 s with a step of 1 s becomes -2 s.
Duration truncate_duration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  return d - d % m;
}

// Adds up number-and-unit pairs in any order, repeats included: "1h1h" is two hours. One leading
// sign covers the whole sum, and "0" is the only number accepted without a unit.
Result<Duration> parse_duration(std::string_view text) {
  const auto invalid = [&] { return fail("time: invalid duration {}", quote_bytes(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Whole part: any overflow makes the text invalid.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before the multiplication so that whole * 10 + 9 still fits in 64 unsigned bits;
      // the check after it enforces the real limit.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond 63 bits of precision are read but ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Ignored digits leave scale alone too, which keeps fraction / scale correct, while i
        // still counts them so they are removed from s.
        if (saturated) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      has_fraction = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, but a point with no digit on either side does not.
    if (!has_whole && !has_fraction) return invalid();

    // The unit runs up to the next digit or point, so "1h30m" splits after "h", while "1h-30m"
    // yields the unknown unit "h-".
    std::size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !is_digit(s[unit_end])) ++unit_end;
    if (unit_end == 0) return fail("time: missing unit in duration {}", quote_bytes(text));
    const std::string_view unit_text = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    std::uint64_t unit = 0;
    for (const UnitName& u : kUnits) {
      if (u.name == unit_text) unit = u.nanoseconds;
    }
    if (unit == 0) return fail("time: unknown unit {} in duration {}", quote_bytes(unit_text), quote_bytes(text));

    if (whole > kMaxMagnitude / unit) return invalid();
    std::uint64_t value = whole * unit;
    // For "1.5h", fraction is 5 and scale is 10, which adds half an hour. Parts below a nanosecond
    // are cut off, so "0.5ns" is zero.
    if (fraction > 0) {
      // A double is exact enough here: fraction * unit / scale is below 3.6e12 (one hour in ns).
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    if (value > kMaxMagnitude - total) return invalid();
    total += value;
  }
  // A total of 2^63 wraps to the minimum count here, whereas the same total without a minus sign
  // is refused below.
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace common
