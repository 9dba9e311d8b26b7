/*
 * Converts floats, bools and integers to and from text, and quotes text with escapes. Formatting
 * first reduces a finite value to its shortest digits plus a decimal point position, then lays
 * those out in exponent or plain form. Integer parsing strips any sign, checks the magnitude as
 * unsigned, then applies the signed limits; float parsing validates the shape of the text itself
 * before handing it to std::from_chars. Parse failures wrap a syntax or range sentinel in a
 * message that names the Go function and quotes the whole input, so the parsers depend on the
 * quoting code.
 */
#include "common/strconv.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/unicode.h"

namespace common {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The input goes through quote(), so control characters and invalid bytes in it show up as escapes
// in the message.
Error num_error(std::string_view function, std::string_view text, const Error& cause) {
  return Error::wrap(fmt::format("strconv.{}: parsing {}", function, quote(text)), cause);
}

// Setting bit 0x20 turns 'A'..'Z' into 'a'..'z' and leaves digits alone. Other characters can
// change too ('[' becomes '{'), but a letter comes out only when a letter went in, so comparing
// the result with letters is exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Exact as long as one side holds only letters, as the literals passed by parse_special_float do.
bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscores_ok(std::string_view s) {
  // The kind of the last character seen: '^' for none yet, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  // The prefix leaves the state at '0', which is why "0x_1F" passes while "_1" fails. The x also
  // makes a to f count as digits.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (is_digit(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // An underscore needs a digit right before it, so "1__0" fails at the second one.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // The character after an underscore was not a digit, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "10_", has no digit after it.
  return saw != '_';
}

void append_escaped_rune(std::string& out, char32_t rune) {
  // Comes before the printable check, because both characters are printable and would otherwise go
  // out bare and break the literal.
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (is_print(rune)) {
    append_utf8(out, rune);
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (rune < ' ' || rune == 0x7f) {
    out += "\\x";
    append_lower_hex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    append_lower_hex(out, rune, 4);
  } else {
    out += "\\U";
    append_lower_hex(out, rune, 8);
  }
}

// The shortest round-trip digits of a finite value: value = 0.d1d2d3... * 10^point.
struct DecimalDigits {
  std::string digits;  // no leading zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the first digit
  bool negative = false;
};

// Requires a finite value, since the code relies on finding an 'e' in the scientific form. For
// example 123.456 prints as "1.23456e+02" and gives digits "123456" with point 3; 0.0001 gives "1"
// with point -3.
DecimalDigits shortest_digits(double value, int bits) {
  std::array<char, 64> buf;
  // The float overload finds the shortest digits that identify a float: 0.1f gives "0.1" there,
  // but "0.10000000149011612" when treated as a double.
  auto [end, ec] = bits == 32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(value),
                                              std::chars_format::scientific)
                              : std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  DecimalDigits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // Scientific form has one digit before the point, so the 0.d1d2d3 form needs an exponent one
  // higher.
  out.point = exponent + 1;
  return out;
}

std::string format_e(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // Zero has point 1 from the digit string "0" but prints exponent +00.
  const int exponent = d.digits == "0" ? 0 : d.point - 1;
  // The sign is written separately so that the padding applies to the digits alone: -7 becomes
  // "e-07", while 308 keeps its three digits.
  fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

std::string format_f(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Digits "123" with point -3 give "0." then "000" then "123", that is 0.000123.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

// Infinity and NaN spellings; the whole text must match. Only infinity takes a sign.
bool parse_special_float(std::string_view s, double& out) {
  const bool has_sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  const double sign = has_sign && s[0] == '-' ? -1 : 1;
  if (has_sign) s.remove_prefix(1);
  if (equal_fold_ascii(s, "inf") || equal_fold_ascii(s, "infinity")) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  // A signed NaN falls through to the ordinary number path, where float_shape rejects its letters.
  if (!has_sign && equal_fold_ascii(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// The shape [digits][.digits][(e|p)[sign]digits] of an unsigned number, with the rough order of
// magnitude that tells overflow from underflow when the value does not fit a double.
struct FloatShape {
  bool ok = false;
  bool has_exponent = false;
  long long magnitude = 0;  // rough power of the base of the first non-zero digit
};

// Expects the sign, the "0x" prefix and underscores to be gone already.
FloatShape float_shape(std::string_view s, bool hex) {
  FloatShape shape;
  // In hex, 'e' is a digit, so only 'p' can start the exponent.
  const char exponent_mark = hex ? 'p' : 'e';
  std::size_t i = 0;
  bool any_digit = false, seen_point = false, seen_nonzero = false;
  long long int_digits = 0, leading_fraction_zeros = 0;
  for (; i < s.size() && lower(s[i]) != exponent_mark; ++i) {
    const char c = s[i];
    if (c == '.') {
      if (seen_point) return shape;
      seen_point = true;
    } else if (is_digit(c, hex)) {
      any_digit = true;
      if (c != '0') seen_nonzero = true;
      // Leading zeros are skipped, so "00123" counts three integer digits.
      if (!seen_point && seen_nonzero) ++int_digits;
      if (seen_point && !seen_nonzero) ++leading_fraction_zeros;
    } else {
      return shape;
    }
  }
  if (!any_digit) return shape;
  long long exponent = 0;
  if (i < s.size()) {
    shape.has_exponent = true;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Rejects an exponent mark with no digits after it, as in "1e" or "1e+".
    if (i == s.size()) return shape;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i], false)) return shape;
      // The exponent stops growing once it reaches a billion, so a very long one cannot overflow,
      // yet its remaining digits are still checked for syntax.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" has one integer digit and gives 401; "1e-400" gives -399. A hex digit is worth four
  // powers of two, so "1p5000" gives 5004. Only the sign of the result is used.
  const long long digit_power = int_digits > 0 ? int_digits : -leading_fraction_zeros;
  shape.magnitude = hex ? exponent + 4 * digit_power : exponent + digit_power;
  shape.ok = true;
  return shape;
}

// Digits of an unsigned number in `base` (0: chosen by prefix) that must fit in `bits` bits.
// `original` is the caller's whole text, used in errors and for the underscore rule.
Result<std::uint64_t> parse_unsigned_digits(std::string_view function, std::string_view original, std::string_view s,
                                            int base, int bits) {
  // An empty `s` gives 0 and not an error, so callers have to reject missing digits themselves.
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s.size() >= 1 && s[0] == '0') {
      // Three characters are needed so that a prefix has something after it. A bare "0x" falls to
      // the octal branch, where 'x' is not a valid digit.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" leaves nothing to read and yields 0; "08" fails because 8 is not an octal
        // digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 8 bits
  // this gives 255.
  const std::uint64_t max_value = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    // With an explicit base the underscore is not skipped and ends as a syntax error below.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (lower(c) >= 'a' && lower(c) <= 'z') digit = lower(c) - 'a' + 10;
    else return std::unexpected(num_error(function, original, kSyntaxError));
    if (digit >= base) return std::unexpected(num_error(function, original, kSyntaxError));
    // The first digit that overflows decides: Go reports the range there, whatever follows.
    const std::uint64_t ub = static_cast<std::uint64_t>(base);
    if (n > (max_value - static_cast<std::uint64_t>(digit)) / ub) {
      return std::unexpected(num_error(function, original, kRangeError));
    }
    n = n * ub + static_cast<std::uint64_t>(digit);
  }
  // Checks the original text because the base prefix has been cut from `s` and counts as a digit
  // for this rule. Coming after the loop, it lets a range error win: "256_" at 8 bits is out of
  // range.
  if (underscores && !underscores_ok(original)) return std::unexpected(num_error(function, original, kSyntaxError));
  return n;
}

// The bit limits also keep the shifts by `bits` and `bits - 1` in the parsers defined. These
// errors are built without the syntax or range sentinel.
Status check_base_and_bits(std::string_view function, int base, int bits) {
  if (base != 0 && (base < 2 || base > 36)) return fail("strconv.{}: invalid base {}", function, base);
  if (bits < 1 || bits > 64) return fail("strconv.{}: invalid bit size {}", function, bits);
  return {};
}

}  // namespace

void append_lower_hex(std::string& out, std::uint32_t value, int digits) {
  // Goes from the highest hex digit to the lowest: 0x1f with two digits shifts by 4 for '1', then
  // by 0 for 'f'. Bits above the requested digits are dropped.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kLowerHex[(value >> shift) & 0xF]);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decode_rune(text, i);
    // The width tells an invalid byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8 and is handled as an ordinary rune.
    if (r.rune == kRuneError && r.width == 1) {
      out += "\\x";
      append_lower_hex(out, static_cast<std::uint8_t>(text[i]), 2);
    } else {
      append_escaped_rune(out, r.rune);
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string quote_bytes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative, and the comparisons below would
    // misjudge them without this conversion.
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < ' ' || byte >= 0x80) {
      out += "\\x";
      append_lower_hex(out, byte, 2);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string format_float(double value, char style, int bits) {
  // Go converts to float32 first: a double beyond float range prints as an infinity.
  if (bits == 32) value = static_cast<float>(value);
  // NaN and infinities must leave here, because shortest_digits handles only finite values.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const DecimalDigits d = shortest_digits(value, bits);
  switch (style) {
    case 'e':
      return format_e(d);
    case 'f':
      return format_f(d);
    default: {
      // The exponent is that of the scientific form: 123456 has 5 and prints in full, 1234567 has
      // 6 and prints as 1.234567e+06.
      const int exponent = d.digits == "0" ? 0 : d.point - 1;
      return exponent < -4 || exponent >= 6 ? format_e(d) : format_f(d);
    }
  }
}

Result<bool> parse_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(num_error("ParseBool", text, kSyntaxError));
}

// No sign is stripped, so "-1" and "+1" both fail as syntax errors on their first character.
Result<std::uint64_t> parse_uint(std::string_view text, int base, int bits) {
  if (auto ok = check_base_and_bits("ParseUint", base, bits); !ok) return std::unexpected(ok.error());
  if (text.empty()) return std::unexpected(num_error("ParseUint", text, kSyntaxError));
  return parse_unsigned_digits("ParseUint", text, text, base, bits);
}

Result<std::int64_t> parse_int(std::string_view text, int base, int bits) {
  if (auto ok = check_base_and_bits("ParseInt", base, bits); !ok) return std::unexpected(ok.error());
  // Must precede the reads of digits[0] below.
  if (text.empty()) return std::unexpected(num_error("ParseInt", text, kSyntaxError));
  std::string_view digits = text;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  // The unsigned parse at the same width checks syntax and gives the magnitude (a magnitude
  // too wide even for it is already out of range); the sign decides the final range.
  auto magnitude = parse_unsigned_digits("ParseInt", text, digits, base, bits);
  if (!magnitude) return std::unexpected(magnitude.error());
  // A bare "-" passes the unsigned parse as 0, so the missing digits are caught here.
  if (digits.empty()) return std::unexpected(num_error("ParseInt", text, kSyntaxError));
  // For 8 bits the cutoff is 128: positive values stop at 127, while negative ones may reach -128.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!negative && *magnitude >= cutoff) return std::unexpected(num_error("ParseInt", text, kRangeError));
  if (negative && *magnitude > cutoff) return std::unexpected(num_error("ParseInt", text, kRangeError));
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63, which converts
  // to the smallest int64.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

Result<double> parse_float(std::string_view text) {
  const auto syntax = [&] { return std::unexpected(num_error("ParseFloat", text, kSyntaxError)); };
  double special;
  if (parse_special_float(text, special)) return special;
  std::string_view s = text;
  const bool negative = !s.empty() && s[0] == '-';
  // std::from_chars takes no leading '+', and the hex prefix comes after the sign, so the sign is
  // removed here and applied at the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  // std::from_chars reads hex digits without the "0x" prefix.
  if (hex) s.remove_prefix(2);
  std::string plain;  // the mantissa and exponent without underscores
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  // A length difference means underscores were dropped; their placement is judged on the full
  // text, prefix included.
  if (plain.size() != s.size() && !underscores_ok(text)) return syntax();
  const FloatShape shape = float_shape(plain, hex);
  // Hex input needs a 'p' exponent, so "0x1" is refused. The shape check also stops a second sign,
  // as in "--1", which std::from_chars would otherwise accept.
  if (!shape.ok || (hex && !shape.has_exponent)) return syntax();
  double value = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (end != plain.data() + plain.size()) return syntax();
  // An out-of-range result does not say which way it went, so the rough magnitude decides.
  if (ec == std::errc::result_out_of_range) {
    if (shape.magnitude > 0) return std::unexpected(num_error("ParseFloat", text, kRangeError));
    value = 0;  // underflow
  } else if (ec != std::errc()) {
    return syntax();
  }
  // Negating at the end keeps the sign of zero, so "-0" gives negative zero.
  return negative ? -value : value;
}

}  // namespace common
