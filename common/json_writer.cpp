/*
 * Builds JSON text in one growing string, with the escapes and number forms of Go's json.Marshal.
 * A method that writes a value first calls room_for() with the most bytes it may add, then
 * before_value(), which puts the separator and checks that a value may stand here, and then
 * appends. The stack of open containers and key_pending_ carry the state from call to call. Errors
 * do not stop the writing: set_error() keeps the first one, and finish() returns it in place of
 * the text.
 */
#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/secret.h"
#include "common/timestamp.h"
#include "common/unicode.h"

namespace common {
namespace {

void append_unicode_escape(std::string& out, std::uint32_t code) {
  out += "\\u";
  append_lower_hex(out, code, 4);
}

// Bytes that a JSON string carries as they are: printable ASCII other than the quote, the
// backslash and the three HTML characters. Copying runs of them at once keeps large strings (hex
// of whole outputs) from being written byte by byte.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, so that append_json_string() stops at them and checks them as
  // UTF-8.
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (char special : {'"', '\\', '<', '>', '&'}) plain[static_cast<std::uint8_t>(special)] = false;
  return plain;
}();

// Bytes inside a string of raw JSON that are copied as they are: all but the backslash, the quote,
// the HTML characters and the lead byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kPlainRawStringBytes = [] {
  std::array<bool, 256> plain{};
  plain.fill(true);
  // 0xe2 also begins other characters, such as the euro sign (e2 82 ac), so raw() looks at the two
  // bytes after it before escaping.
  for (char special : {'"', '\\', '<', '>', '&', '\xe2'}) plain[static_cast<std::uint8_t>(special)] = false;
  return plain;
}();

// The length of the run of bytes at the start of `text` that `plain` lets through.
std::size_t plain_run(std::string_view text, const std::array<bool, 256>& plain) {
  std::size_t n = 0;
  while (n < text.size() && plain[static_cast<std::uint8_t>(text[n])]) ++n;
  return n;
}

// Go's string encoding with HTML escaping on (the default of json.Marshal).
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = plain_run(text.substr(i), kPlainStringBytes);
    out.append(text.substr(i, run));
    i += run;
    if (i == text.size()) break;
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_unicode_escape(out, byte); break;  // the HTML characters, other controls
      }
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(text, i);
    // The width tells a malformed byte from a genuine U+FFFD in the text, which takes three bytes
    // and is copied as it is.
    if (r.rune == kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      append_unicode_escape(out, r.rune);
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  out.push_back('"');
}

}  // namespace

void write_json(JsonWriter& writer, const Time& time) {
  const std::int64_t year = time.civil().year;
  if (year < 0 || year > 9999) {
    writer.set_error(Error(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    // A value is still written, so that a pending key is used up and the calls that follow find
    // the writer in a consistent state.
    writer.null();
    return;
  }
  writer.string(format_rfc3339_nano(time));
}

JsonWriter& JsonWriter::reserve(std::size_t bytes) {
  if (wipe_outgrown_) {
    // Letting the string grow by itself would free its old buffer with the text still in it.
    room_for(bytes);
  } else {
    out_.reserve(out_.size() + bytes);
  }
  return *this;
}

// Must run before anything is appended. With wiping on, it makes the buffer large enough for the
// coming call, so the string never reallocates by itself. For example, at size 100, capacity 120
// and two open containers, a request for 30 needs 100 + 30 + 4 + 4 = 138, and the new buffer asks
// for max(138, 240) = 240 bytes.
void JsonWriter::room_for(std::size_t bytes) {
  if (!wipe_outgrown_) return;
  const std::size_t needed = out_.size() + bytes + 2 * stack_.size() + 4;  // ",\n", the indentation, ": "
  if (needed <= out_.capacity()) return;
  std::string larger;
  larger.reserve(std::max(needed, 2 * out_.capacity()));
  larger.append(out_);
  // The wipe comes after the copy and before the swap; `larger` then holds the old, zeroed buffer
  // and frees it on return.
  secure_zero(out_.data(), out_.size());
  out_.swap(larger);
}

void JsonWriter::newline_and_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  if (stack_.empty()) {
    assert(!top_written_ && "only one top-level JSON value");
    top_written_ = true;
    return;
  }
  Frame& frame = stack_.back();
  if (frame.object) {
    assert(key_pending_ && "a value inside an object needs key() first");
    // No comma is due here, since key() has already written it and counted the member.
    key_pending_ = false;
    return;
  }
  if (frame.count++ > 0) out_.push_back(',');
  if (style_ == JsonStyle::indented) newline_and_indent(stack_.size());
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !key_pending_ && "key() belongs directly inside an object");
  room_for(6 * name.size() + 2);
  if (stack_.back().count++ > 0) out_.push_back(',');
  if (style_ == JsonStyle::indented) newline_and_indent(stack_.size());
  append_json_string(out_, name);
  out_ += style_ == JsonStyle::indented ? ": " : ":";
  key_pending_ = true;
  return *this;
}

JsonWriter& JsonWriter::open(bool object) {
  room_for(1);
  before_value();
  out_.push_back(object ? '{' : '[');
  stack_.push_back({.object = object});
  return *this;
}

JsonWriter& JsonWriter::close(bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !key_pending_ && "end without a matching begin");
  // Read before the pop, which discards the frame. An empty container gets no line break and stays
  // {} or [] even when indented.
  const bool had_members = stack_.back().count > 0;
  room_for(1);
  stack_.pop_back();
  if (had_members && style_ == JsonStyle::indented) newline_and_indent(stack_.size());
  out_.push_back(object ? '}' : ']');
  return *this;
}

JsonWriter& JsonWriter::null() {
  room_for(4);
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  room_for(5);
  before_value();
  out_ += format_bool(v);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  room_for(6 * text.size() + 2);
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  // Both 64-bit extremes take exactly 20 characters: -9223372036854775808 with its sign, and
  // 18446744073709551615.
  room_for(20);
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t v) {
  room_for(20);
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double v, int bits) {
  room_for(32);
  before_value();
  if (bits == 32) v = static_cast<float>(v);  // a float32 value, as Go would hold it
  if (!std::isfinite(v)) {
    set_error(Error("json: unsupported value: " + format_float(v, 'g', bits)));
    return *this;
  }
  // Go switches to exponent form where JavaScript would, and shortens "e-07" to "e-7".
  const double magnitude = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form. The
  // 32-bit limits are compared as floats: the float nearest to 1e-6 is slightly less than the
  // double 1e-6, so a double comparison would put it on the wrong side.
  const bool exponent = magnitude != 0 && (bits == 32 ? (static_cast<float>(magnitude) < 1e-6f ||
                                                         static_cast<float>(magnitude) >= 1e21f)
                                                      : (magnitude < 1e-6 || magnitude >= 1e21));
  std::string text = format_float(v, exponent ? 'e' : 'f', bits);
  const std::size_t n = text.size();
  // For 1e-7 the text is "1e-07": the 'e', '-' and '0' sit at n-4, n-3 and n-2, and removing the
  // '0' leaves "1e-7". "1e-10" has a '1' there and is kept.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out_ += text;
  return *this;
}

// Expects one valid JSON value, as parse() accepts it. The text is rewritten in a single pass that
// tracks only whether it is inside a string, since white space may be dropped outside strings but
// not within them.
JsonWriter& JsonWriter::raw(std::string_view json) {
  room_for(6 * json.size());
  before_value();
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (in_string) {
      const std::size_t run = plain_run(json.substr(i), kPlainRawStringBytes);
      out_.append(json.substr(i, run));
      i += run;
      if (i == json.size()) break;
    }
    const char c = json[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out_.push_back(c);
      continue;
    }
    if (c == '\\') {  // an escape: keep it and the byte after it
      out_.push_back(c);
      // Copying the next byte unseen keeps an escaped quote from ending the string, and an escaped
      // backslash from escaping what follows it.
      out_.push_back(json[++i]);
    } else if (c == '"') {
      in_string = false;
      out_.push_back(c);
    } else if (c == '<' || c == '>' || c == '&') {
      append_unicode_escape(out_, static_cast<std::uint8_t>(c));
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      append_unicode_escape(out_, json[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out_.push_back(c);
    }
  }
  return *this;
}

void JsonWriter::set_error(Error error) {
  if (!error_) error_ = std::move(error);
}

Result<std::string> JsonWriter::finish() {
  // Comes before the assertion, so a writer that has failed may be finished at any point. On
  // success the text is moved out, and the writer is not meant to be used again.
  if (error_) return std::unexpected(*error_);
  assert(top_written_ && stack_.empty() && "finish() needs one complete value");
  return std::move(out_);
}

}  // namespace common
