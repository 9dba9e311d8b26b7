#pragma once
// Reading JSON the way Go's encoding/json does, for texts that peers, callers and nodes send: one
// value is checked for syntax and kept as the text it came in (json.RawMessage), its members and
// elements are viewed in place, and typed reads follow json.Unmarshal:
//   - null leaves the destination unchanged;
//   - a number goes into an integer only when its text is an integer literal in the type's range
//     ("5.9", "1e3" or "-1" into an unsigned type are mismatches), into a double when it is finite;
//   - a string's escapes are resolved, and bytes that are not UTF-8 become U+FFFD;
//   - an object's members are matched to fields by key without regard to ASCII letter case, the
//     last matching member winning (as Go assigns each member in turn), and unknown members are
//     ignored;
//   - a mismatch is an error ("json: cannot unmarshal string into Go value of type int64"), but
//     the read goes on: the mismatched destination keeps its zero value and the other fields and
//     elements are still read, so a caller that ignores the error reads leniently.
//
// Views point into the caller's text, which must outlive them. Parsing is iterative and refuses
// nesting deeper than 10,000 levels, so no input drives recursion or unbounded work per byte.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace common::json_view {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// One syntactically valid JSON value, viewed in the text it came from (no white space around it).
struct Value {
  Kind kind = Kind::null;
  std::string_view text = "null";
};

// Parses `text` as exactly one JSON value with optional white space around it (json.Unmarshal's
// syntax check). Errors: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value", ... and "exceeded max depth".
Result<Value> parse(std::string_view text);

// A stream that holds nothing but white space ("EOF", as io.EOF).
inline constexpr Sentinel kEmptyStreamError{"EOF"};

// Reads the first JSON value of a stream, as json.Decoder.Decode does: white space before it is
// skipped and nothing after it is looked at ("{}junk" gives "{}"). Errors: kEmptyStreamError when
// the stream holds no value, common::kUnexpectedEofError ("unexpected EOF", bytes.h) when it ends
// inside one, "exceeded max depth", and syntax errors that name the offending byte's offset but
// never the byte itself ("invalid character at offset 7 looking for beginning of value"), so that
// the error can be shown or logged whatever the stream holds.
Result<Value> read_first(std::string_view stream);

// An object's members in order, keys unescaped. REQUIRES: value.kind == Kind::object.
std::vector<std::pair<std::string, Value>> members(Value object);
// An array's elements in order. REQUIRES: value.kind == Kind::array.
std::vector<Value> elements(Value array);

// The string's content with escapes resolved. When nothing needs resolving (no escape, valid
// UTF-8) the result views the JSON text itself and `scratch` is untouched; otherwise it views
// `scratch`. REQUIRES: value.kind == Kind::string.
std::string_view string_view_of(Value string, std::string& scratch);

// The error of a value that does not fit its destination type.
Error mismatch(Value value, std::string_view type_name);

// ---- typed reads (json.Unmarshal) ----

Status decode(Value value, Value& out);  // any value, as it is (json.RawMessage)
Status decode(Value value, std::string& out);
// A string whose text is a secret: unescaped in place, never through memory that is freed unwiped.
Status decode(Value value, SecretString& out);
Status decode(Value value, bool& out);
Status decode(Value value, double& out);
Status decode(Value value, std::int64_t& out);
Status decode(Value value, std::uint64_t& out);

// Narrower integers: the 64-bit read, then a range check.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
Status decode(Value value, T& out);

// Arrays: null leaves `out` as it is; otherwise `out` gets one element per array element, each
// decoded into a zero value (a mismatched element stays zero and the first error is returned).
template <typename T>
Status decode(Value value, std::vector<T>& out);

// null gives nullopt; anything else is decoded into a value.
template <typename T>
Status decode(Value value, std::optional<T>& out);

// Records opt in with a function found by argument-dependent lookup:
//   common::Status read_json(common::json_view::Value value, TxStatus& out) {
//     return common::json_view::Fields::of(value, "TxStatus").field("state", out.state).field("txid", out.txid).finish();
//   }
template <typename T>
  requires requires(Value value, T& out) { { read_json(value, out) } -> std::same_as<Status>; }
Status decode(Value value, T& out) {
  return read_json(value, out);
}

// The members of one JSON object read into fields. An object or null (every field absent) is
// accepted; any other kind is a mismatch. Every field is read even after an error; finish() gives
// the first error.
class Fields {
 public:
  static Fields of(Value value, std::string_view type_name);

  // Decodes the last member whose key equals `key` but for ASCII letter case into `out`; leaves
  // `out` as it is when there is none.
  template <typename T>
  Fields& field(std::string_view key, T& out) {
    if (const Value* member = find(key)) keep(decode(*member, out));
    return *this;
  }

  Status finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  const Value* find(std::string_view key) const;
  void keep(Status status) {
    if (!status && !error_) error_ = std::move(status.error());
  }

  std::vector<std::pair<std::string, Value>> members_;
  std::optional<Error> error_;
};

// ---- template implementation ----

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
Status decode(Value value, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  if (value.kind == Kind::null) return {};
  Wide wide = 0;
  if (auto status = decode(value, wide); !status) return status;
  if (wide < Wide(std::numeric_limits<T>::min()) || wide > Wide(std::numeric_limits<T>::max())) {
    return std::unexpected(mismatch(value, std::is_signed_v<T> ? "int" + std::to_string(8 * sizeof(T))
                                                             : "uint" + std::to_string(8 * sizeof(T))));
  }
  out = static_cast<T>(wide);
  return {};
}

template <typename T>
Status decode(Value value, std::vector<T>& out) {
  if (value.kind == Kind::null) return {};
  if (value.kind != Kind::array) return std::unexpected(mismatch(value, "slice"));
  const std::vector<Value> items = elements(value);
  out.clear();
  out.reserve(items.size());  // bounded by the text: every element takes at least one byte
  Status first;
  for (const Value& item : items) {
    T& element = out.emplace_back();
    if (auto status = decode(item, element); !status && first) first = std::move(status);
  }
  return first;
}

template <typename T>
Status decode(Value value, std::optional<T>& out) {
  if (value.kind == Kind::null) {
    out.reset();
    return {};
  }
  T decoded{};
  auto status = decode(value, decoded);
  out = std::move(decoded);
  return status;
}

}  // namespace common::json_view
