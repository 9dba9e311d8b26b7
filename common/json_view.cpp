/*
 * Reads JSON without building a tree: a Value is a kind and the slice of the input that holds it.
 * Checker first goes over the text and proves its syntax; members(), elements() and
 * string_view_of() then cut slices out of checked text with few bounds tests of their own, so they
 * must be given Values that came from parse() or read_first(). The decode() overloads turn one
 * Value into a C++ value, and Fields finds members of an object by name. Slices point into the
 * caller's text, which must stay alive and unchanged while they are used.
 */
#include "common/json_view.h"

#include <cassert>
#include <cstring>

#include "common/bytes.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "common/unicode.h"

namespace common::json_view {
namespace {

constexpr std::size_t kMaxDepth = 10000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// No byte has its top bit set; eight bytes at a time.
bool is_ascii(std::string_view text) {
  // The words are gathered with OR and tested once at the end. memcpy reads them from any
  // alignment, and byte order does not matter because the mask is the same for all eight bytes.
  // The last one to seven bytes land in the low byte, which the mask covers too.
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}


// The -1 for other characters lets the same function serve as the syntax test in Checker and as
// the conversion in unescape().
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'x' for a printable ASCII byte, '\xNN' otherwise (Go quotes the byte as a character).
std::string quote_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // The apostrophe must be taken out before the printable range, which would put it between the
  // quotes unescaped.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', c, '\''};
  std::string out = "'\\x";
  append_lower_hex(out, byte, 2);
  return out + "'";
}

// The first byte is enough because the value has already been checked; that is also why whatever
// is left can be called a number.
Kind kind_of(char first) {
  switch (first) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return Kind::number;
  }
}

// A syntax check, one byte at a time, with an explicit stack of open containers (true for an
// object) instead of recursion: of the whole text (json.Unmarshal), or of the first value of a
// stream (json.Decoder), whose errors name no byte of the input.
class Checker {
 public:
  // whole_text refuses anything but white space after the value, while stream stops at the value's
  // end and leaves the rest unread.
  enum class Mode { whole_text, stream };

  Checker(std::string_view text, Mode mode) : s_(text), mode_(mode) {}

  Result<Value> run() {
    skip_space();
    // A stream with nothing but white space gets an error of its own, apart from one that ends in
    // the middle of a value.
    if (mode_ == Mode::stream && at_end()) return common::fail(kEmptyStreamError);
    const std::size_t start = i_;
    if (auto status = value(); !status) return std::unexpected(status.error());
    // value() returns without skipping the space after the value, so the slice ends exactly at its
    // last byte.
    const std::size_t end = i_;
    if (mode_ == Mode::whole_text) {
      skip_space();
      if (i_ < s_.size()) return std::unexpected(invalid("after top-level value"));
    }
    return Value{kind_of(s_[start]), s_.substr(start, end - start)};
  }

 private:
  Error end_of_input() const {
    return mode_ == Mode::stream ? Error(kUnexpectedEofError) : Error("unexpected end of JSON input");
  }
  // Outside stream mode this reads s_[i_], so callers must rule out the end of the text first.
  Error invalid(std::string_view context) const {
    if (mode_ == Mode::stream) return Error(fmt::format("invalid character at offset {} {}", i_, context));
    return Error("invalid character " + quote_char(s_[i_]) + " " + std::string(context));
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  // One whole value, containers included.
  Status value() {
    // Each round of the outer loop reads the start of one value. An opened container that is not
    // empty goes round again for its first value, an object only after its key and colon; a scalar
    // or an empty container is complete and falls to the inner loop.
    for (;;) {
      skip_space();
      if (at_end()) return std::unexpected(end_of_input());
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // The limit counts containers open at the same time: 10000 may be nested, and opening one
        // more fails.
        if (stack_.size() >= kMaxDepth) return fail("exceeded max depth");
        stack_.push_back(c == '{');
        ++i_;
        skip_space();
        if (at_end()) return std::unexpected(end_of_input());
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
        } else if (c == '{') {
          if (auto status = object_key(); !status) return status;
          continue;
        } else {
          continue;  // the first element
        }
      } else if (auto status = scalar(); !status) {
        return status;
      }
      // After a complete value: close containers or move to the next member or element.
      for (;;) {
        // With no container open, the value just completed is the outermost one. Otherwise a comma
        // leads back to the outer loop, and a closing bracket completes the container, which may
        // in turn end its parent: after the 1 in [[1]] this loop runs twice to close both and a
        // third time to return.
        if (stack_.empty()) return {};
        skip_space();
        if (at_end()) return std::unexpected(end_of_input());
        const bool object = stack_.back();
        const char next = s_[i_];
        if (next == ',') {
          ++i_;
          // An object needs a key after the comma, so {"a":1,} fails in object_key(). For an array
          // the outer loop looks for a value, so [1,] fails in scalar() at the bracket.
          if (object) {
            skip_space();
            if (auto status = object_key(); !status) return status;
          }
          break;
        }
        if (next == (object ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        return std::unexpected(invalid(object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // A member's key and the colon after it.
  Status object_key() {
    if (at_end()) return std::unexpected(end_of_input());
    if (s_[i_] != '"') return std::unexpected(invalid("looking for beginning of object key string"));
    if (auto status = string(); !status) return status;
    skip_space();
    if (at_end()) return std::unexpected(end_of_input());
    if (s_[i_] != ':') return std::unexpected(invalid("after object key"));
    ++i_;
    return {};
  }

  Status scalar() {
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return std::unexpected(invalid("looking for beginning of value"));
  }

  // Checks escapes and control characters only. Bytes that are not UTF-8 and unpaired surrogates
  // pass here, and are replaced when the text is taken out.
  Status string() {
    ++i_;  // the opening quote
    for (;;) {
      if (at_end()) return std::unexpected(end_of_input());
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return std::unexpected(invalid("in string literal"));
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return std::unexpected(end_of_input());
      switch (s_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++i_; break;
        case 'u':
          ++i_;
          // Both counters move together, so an error points at the first character that is not a
          // hexadecimal digit.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (at_end()) return std::unexpected(end_of_input());
            if (hex_digit(s_[i_]) < 0) return std::unexpected(invalid("in \\u hexadecimal character escape"));
          }
          break;
        default: return std::unexpected(invalid("in string escape code"));
      }
    }
  }

  Status digits(std::string_view context) {
    if (at_end()) return std::unexpected(end_of_input());
    if (!is_digit(s_[i_])) return std::unexpected(invalid(context));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return {};
  }

  Status number() {
    if (s_[i_] == '-') {
      ++i_;
      if (at_end()) return std::unexpected(end_of_input());
      if (!is_digit(s_[i_])) return std::unexpected(invalid("in numeric literal"));
    }
    // A digit is certain to be here: scalar() saw one, or the test after the minus sign did. A
    // leading zero stands alone, so for 01 the number ends after the 0 and the caller finds the 1
    // where a comma, a bracket or the end should be.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (auto status = digits("after decimal point in numeric literal"); !status) return status;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto status = digits("in exponent of numeric literal"); !status) return status;
    }
    return {};
  }

  Status literal(std::string_view word) {
    // Tells a cut word from a wrong one: "tru" at the end of the text is an unexpected end, "trux"
    // an invalid character where 'e' was expected.
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (at_end()) return std::unexpected(end_of_input());
      if (s_[i_] != word[k]) {
        return std::unexpected(
            invalid(fmt::format("in literal {} (expecting {})", word, quote_char(word[k]))));
      }
    }
    return {};
  }

  std::string_view s_;
  Mode mode_;
  std::size_t i_ = 0;
  std::vector<bool> stack_;
};

// The end of the string that opens at `i`, in checked text: the first quote after it that is not
// escaped, that is not preceded by an odd run of backslashes.
std::size_t skip_string(std::string_view s, std::size_t i) {
  // In "a\"b" the first quote found has one backslash before it, an odd run, so the search goes on
  // behind it; in "a\\" the run is two, the backslashes escape each other and the quote closes the
  // string. Counting stops at `from`, so it never goes back over a quote already passed. Checked
  // text is sure to hold a closing quote, which is why memchr's result is used untested.
  for (std::size_t from = i + 1;;) {
    const auto* quote = static_cast<const char*>(std::memchr(s.data() + from, '"', s.size() - from));
    const std::size_t at = static_cast<std::size_t>(quote - s.data());
    std::size_t run = at;
    while (run > from && s[run - 1] == '\\') --run;
    if ((at - run) % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// The end of the value that starts at `i`, in checked text.
std::size_t skip_value(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"') return skip_string(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket, since the check has already matched them in pairs.
    // Strings are jumped over whole, or a bracket inside one would be counted.
    std::size_t depth = 0;
    for (;;) {
      const char d = s[i];
      if (d == '"') {
        i = skip_string(s, i);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i;
    }
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
  return i;
}

std::size_t skip_space_at(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Moves `i` to the byte after the value, so callers can go on reading from there.
Value value_at(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  i = skip_value(s, i);
  return Value{kind_of(s[start]), s.substr(start, i - start)};
}

// Go's unquoting: escapes resolved, a lone UTF-16 surrogate and every byte that is not UTF-8
// become U+FFFD.
void unescape(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto u4 = [&](std::size_t at) {
            char32_t r = 0;
            // Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9.
            for (std::size_t k = 0; k < 4; ++k) r = r << 4 | char32_t(hex_digit(body[at + k]));
            return r;
          };
          char32_t rune = u4(i);
          i += 4;
          if (rune >= 0xD800 && rune < 0xE000) {
            const bool pair = rune < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
                              hex_digit(body[i + 2]) >= 0 && hex_digit(body[i + 3]) >= 0 &&
                              hex_digit(body[i + 4]) >= 0 && hex_digit(body[i + 5]) >= 0;
            const char32_t low = pair ? u4(i + 2) : 0;
            if (pair && low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              rune = kRuneError;
            }
          }
          append_utf8(out, rune);
          break;
        }
        default: out.push_back(e);  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const DecodedRune r = decode_rune(body, i);
      // The width separates a bad byte from a U+FFFD that is properly encoded in the text, which
      // takes three bytes and is copied as it stands.
      if (r.rune == kRuneError && r.width == 1) {
        append_utf8(out, kRuneError);
      } else {
        out.append(body.substr(i, r.width));
      }
      i += r.width;
    }
  }
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

}  // namespace

Result<Value> parse(std::string_view text) { return Checker(text, Checker::Mode::whole_text).run(); }

Result<Value> read_first(std::string_view stream) { return Checker(stream, Checker::Mode::stream).run(); }

// Keeps duplicate keys, in the order of the text. Takes objects only; a caller that may hold null
// or another kind has to test for it first.
std::vector<std::pair<std::string, Value>> members(Value object) {
  assert(object.kind == Kind::object);
  std::vector<std::pair<std::string, Value>> out;
  const std::string_view s = object.text;
  std::size_t i = skip_space_at(s, 1);
  std::string scratch;
  // The closing brace is the last byte of the slice, so the loop needs no test for the end.
  while (s[i] != '}') {
    const Value key = value_at(s, i);
    // The name is copied because `scratch` is written again for the next key that needs
    // unescaping.
    std::string name(string_view_of(key, scratch));
    i = skip_space_at(s, i) + 1;  // the colon
    i = skip_space_at(s, i);
    out.emplace_back(std::move(name), value_at(s, i));
    i = skip_space_at(s, i);
    if (s[i] == ',') i = skip_space_at(s, i + 1);
  }
  return out;
}

// Walks like members(), without keys. The elements are not decoded, and a nested container comes
// out as one Value.
std::vector<Value> elements(Value array) {
  assert(array.kind == Kind::array);
  std::vector<Value> out;
  const std::string_view s = array.text;
  std::size_t i = skip_space_at(s, 1);
  while (s[i] != ']') {
    out.push_back(value_at(s, i));
    i = skip_space_at(s, i);
    if (s[i] == ',') i = skip_space_at(s, i + 1);
  }
  return out;
}

std::string_view string_view_of(Value string, std::string& scratch) {
  assert(string.kind == Kind::string);
  const std::string_view body = string.text.substr(1, string.text.size() - 2);
  // Text without escapes and in valid UTF-8 is returned as a view of the input, with no copy; the
  // cheap ASCII test spares most of the work of the full one. Otherwise the view is into `scratch`
  // and holds only until that is changed or destroyed.
  if (std::memchr(body.data(), '\\', body.size()) == nullptr && (is_ascii(body) || is_valid_utf8(body))) return body;
  unescape(body, scratch);
  return scratch;
}

Error mismatch(Value value, std::string_view type_name) {
  std::string what(kind_word(value.kind));
  // Numbers are quoted as written in the text, so 1e2 stays 1e2.
  if (value.kind == Kind::number) what += " " + std::string(value.text);
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, type_name));
}

// Hands the slice on undecoded, null included, so the caller can read it later.
Status decode(Value value, Value& out) {
  out = value;
  return {};
}

Status decode(Value value, std::string& out) {
  if (value.kind == Kind::null) return {};
  if (value.kind != Kind::string) return std::unexpected(mismatch(value, "string"));
  std::string scratch;
  const std::string_view view = string_view_of(value, scratch);
  // Equal addresses mean the text was unescaped into `scratch`, which can then be moved; otherwise
  // the view is into the input and has to be copied.
  if (view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return {};
}

Status decode(Value value, SecretString& out) {
  if (value.kind == Kind::null) return {};
  if (value.kind != Kind::string) return std::unexpected(mismatch(value, "string"));
  // Unescaping never writes more than three bytes per byte of the JSON text (an invalid byte becomes
  // U+FFFD), so the scratch never moves, and the one copy of the text left in it is wiped here.
  std::string scratch;
  scratch.reserve(3 * value.text.size());
  // The wipe has to wait until the SecretString is built, as the view may point into `scratch`.
  out = SecretString(string_view_of(value, scratch));
  secure_zero(scratch.data(), scratch.size());
  return {};
}

Status decode(Value value, bool& out) {
  if (value.kind == Kind::null) return {};
  if (value.kind != Kind::boolean) return std::unexpected(mismatch(value, "bool"));
  // The check let only two words through for this kind, so whatever is not "true" is "false".
  out = value.text == "true";
  return {};
}

namespace {

// A number read by `parse_text` into `out`; null leaves `out` as it is.
template <typename T, typename Parse>
Status decode_number(Value value, T& out, std::string_view type_name, Parse parse_text) {
  if (value.kind == Kind::null) return {};
  if (value.kind != Kind::number) return std::unexpected(mismatch(value, type_name));
  auto number = parse_text(value.text);
  // A number that `parse_text` refuses gets the same error as a value of another kind, and `out`
  // is assigned only after it succeeds.
  if (!number) return std::unexpected(mismatch(value, type_name));
  out = *number;
  return {};
}

}  // namespace

Status decode(Value value, double& out) {
  return decode_number(value, out, "float64", [](std::string_view text) { return parse_float(text); });
}

Status decode(Value value, std::int64_t& out) {
  return decode_number(value, out, "int64", [](std::string_view text) { return parse_int(text, 10, 64); });
}

Status decode(Value value, std::uint64_t& out) {
  return decode_number(value, out, "uint64", [](std::string_view text) { return parse_uint(text, 10, 64); });
}

// A value of the wrong kind is not returned as an error here but kept in error_, with no members.
// Null gives no members and no error, just like an empty object.
Fields Fields::of(Value value, std::string_view type_name) {
  Fields fields;
  if (value.kind == Kind::object) {
    fields.members_ = members(value);
  } else if (value.kind != Kind::null) {
    fields.error_ = mismatch(value, type_name);
  }
  return fields;
}

const Value* Fields::find(std::string_view key) const {
  // Searching from the back makes the last duplicate win. Case is ignored from the start, with no
  // preference for an exact match: in {"a":1,"A":2} a search for "a" finds 2. The pointer leads
  // into members_ and lives no longer than it.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (equal_fold_ascii(it->first, key)) return &it->second;
  }
  return nullptr;
}

}  // namespace common::json_view
