#pragma once
// Text forms of basic values with Go's rules (its strconv package), so texts the system shares
// with peers, files and users print and parse exactly as they always have.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Sentinels inside every parse error, so callers can tell bad syntax from a value out of range:
// "strconv.ParseInt: parsing \"abc\": invalid syntax" is(kSyntaxError).
inline constexpr Sentinel kSyntaxError{"invalid syntax"};
inline constexpr Sentinel kRangeError{"value out of range"};

// %q: a double-quoted literal. Escapes \a \b \f \n \r \t \v \\ \", \xNN for each byte that is not
// valid UTF-8 and for other control bytes, \uNNNN or \UNNNNNNNN for other non-printable runes;
// printable Unicode is kept as it is.
std::string quote(std::string_view text);

// The quoting of time and duration parse errors: like quote() for ASCII text, but every control
// or non-ASCII byte is written as \xNN.
std::string quote_bytes(std::string_view text);

// Appends the low `digits` hex digits of `value`, lower case, zero padded: the escape bodies of
// \xNN, \uNNNN and \UNNNNNNNN. REQUIRES: 1 <= digits <= 8.
void append_lower_hex(std::string& out, std::uint32_t value, int digits);

// %v of a boolean: "true" or "false".
inline std::string_view format_bool(bool value) { return value ? "true" : "false"; }

// The shortest text that reads back as the same value (Go's FormatFloat with precision -1), in
// style 'e' (-1.2345e+06), 'f' (-1234500) or 'g' (%e when the exponent is < -4 or >= 6, else %f;
// also %v of a float). `bits` is 64 for double and 32 for float precision (the value is first
// rounded to float, so 1e300 with bits 32 prints "+Inf"). NaN prints "NaN",
// infinities "+Inf" and "-Inf". REQUIRES: style is 'e', 'f' or 'g'; bits is 32 or 64.
std::string format_float(double value, char style, int bits = 64);

// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> parse_bool(std::string_view text);

// Integers in `base` 2..36, or base 0: the prefix picks it ("0x" 16, "0o" or "0" 8, "0b" 2, else
// 10) and underscores may separate digits. A value outside the `bits`-wide range is a range error,
// decided at the first digit that overflows even when bad syntax follows (as Go does).
Result<std::int64_t> parse_int(std::string_view text, int base, int bits);
Result<std::uint64_t> parse_uint(std::string_view text, int base, int bits);

// Decimal or hexadecimal ("0x1p-2") floating point, "inf", "infinity" and "nan" in any case.
// Overflow is a range error; underflow rounds to zero.
Result<double> parse_float(std::string_view text);

}  // namespace common
