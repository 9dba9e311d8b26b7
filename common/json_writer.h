#pragma once
// A streaming JSON writer whose output matches Go's encoding/json byte for byte: records keep the
// field order they are written in, maps are written with sorted keys, strings escape < > & U+2028
// U+2029 and control characters (\n \r \t \b \f by name, the others as \u00XX), invalid UTF-8
// becomes U+FFFD, and numbers use Go's float format.
// Both json.Marshal's compact form and json.MarshalIndent(v, "", "  ") are available.
//
// Record types opt in by declaring, next to the type (found by argument-dependent lookup):
//   void write_json(common::JsonWriter& w, const Manifest& m) {
//     w.begin_object().field("network", m.network).field_omitempty("sequence", m.sequence).end_object();
//   }
// after which value(), field() and to_json() accept them, also inside vectors, maps and optionals.
//
// Misuse of the structure (a value where a key is due, unbalanced ends) is a programming error
// and asserts. Values JSON cannot hold (NaN, infinities, years outside 0..9999) make the writer
// fail: the first such error is kept and finish() returns it.

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/strconv.h"

namespace common {

class Time;
class JsonWriter;

// A value already in JSON form (Go's json.RawMessage); written with JsonWriter::raw.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

enum class JsonStyle {
  compact,   // json.Marshal
  indented,  // json.MarshalIndent with prefix "" and indent "  "
};

inline void write_json(JsonWriter& writer, const RawJson& raw);

// Go encodes time.Time as its RFC 3339 text with nanoseconds; years outside 0..9999 are refused.
void write_json(JsonWriter& writer, const Time& time);

namespace json_detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_duration : std::false_type {};
template <typename Rep, typename Period>
struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename T>
concept Record = requires(JsonWriter& w, const T& v) { write_json(w, v); };

template <typename T>
concept MapLike = std::ranges::range<T> && requires { typename T::key_type; typename T::mapped_type; };

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

// A run of bytes of any length, as Go's []byte: Bytes or a dynamic-extent span of them.
template <typename T>
concept ByteSlice = std::is_same_v<T, Bytes> || std::is_same_v<T, ByteSpan> ||
                    std::is_same_v<T, std::span<std::uint8_t>>;
}  // namespace json_detail

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

  // For output that carries a secret (words shown once): every buffer the output outgrows is wiped
  // before it is freed, so the finished text is its only copy, for its owner to wipe. Set before
  // anything is written.
  JsonWriter& wipe_outgrown_buffers() {
    wipe_outgrown_ = true;
    return *this;
  }
  // Room for at least `bytes` more of output, so that a large value is written into one buffer
  // rather than through a copy at every doubling. Changes nothing that is written.
  JsonWriter& reserve(std::size_t bytes);
  // The bytes written so far.
  std::size_t size() const { return out_.size(); }

  JsonWriter& begin_object() { return open(true); }
  JsonWriter& end_object() { return close(true); }
  JsonWriter& begin_array() { return open(false); }
  JsonWriter& end_array() { return close(false); }
  // The next member's name. REQUIRES: directly inside an object, and not right after key().
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& unsigned_integer(std::uint64_t v);
  // `bits` 32 formats with float precision, as Go does for float32.
  JsonWriter& number(double v, int bits = 64);
  // A value already in JSON form, written as Go writes a json.RawMessage: compacted (white space
  // outside strings dropped) and with < > & U+2028 U+2029 inside strings escaped; other bytes are
  // kept as they are; it stays compact in the indented style too. REQUIRES: `json` is one valid
  // JSON value (json::parse accepts it).
  JsonWriter& raw(std::string_view json);

  // Any supported value: null, bool, integers, floats, strings, Bytes and byte spans (a standard
  // base64 string, as Go writes []byte; fixed arrays of bytes stay arrays of numbers, as Go's [N]byte),
  // std::chrono durations (integer nanoseconds, as Go's time.Duration), std::optional (null when
  // empty), records with write_json, maps (keys sorted; string or integer keys) and other ranges
  // (arrays; an empty range is "[]").
  template <typename T>
  JsonWriter& value(const T& v);

  template <typename T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Leaves the member out when the value is empty in Go's omitempty sense: false, zero, an empty
  // string, container or optional. Records are never empty.
  template <typename T>
  JsonWriter& field_omitempty(std::string_view name, const T& v) {
    return is_empty(v) ? *this : field(name, v);
  }

  // Records the first error; later output is discarded by finish().
  void set_error(Error error);
  // The complete text, or the first error. REQUIRES: one complete top-level value was written.
  Result<std::string> finish();

 private:
  struct Frame {
    bool object;
    std::size_t count = 0;
  };

  template <typename T>
  static bool is_empty(const T& v);
  template <typename Map>
  JsonWriter& write_map(const Map& map);

  JsonWriter& open(bool object);
  JsonWriter& close(bool object);
  void before_value();
  void newline_and_indent(std::size_t depth);
  // With wipe_outgrown_buffers: room for what one call writes, `bytes` of payload at most besides
  // the separator and indentation before it, taken here so that no append moves the output.
  void room_for(std::size_t bytes);

  JsonStyle style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool key_pending_ = false;
  bool top_written_ = false;
  bool wipe_outgrown_ = false;
  std::optional<Error> error_;
};

// The whole value in one call, as json.Marshal or json.MarshalIndent(v, "", "  ").
template <typename T>
Result<std::string> to_json(const T& value, JsonStyle style = JsonStyle::compact) {
  JsonWriter writer(style);
  writer.value(value);
  return writer.finish();
}

// ---- template implementation ----

inline void write_json(JsonWriter& writer, const RawJson& raw) { writer.raw(raw.text); }

template <typename T>
JsonWriter& JsonWriter::value(const T& v) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    return unsigned_integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return number(static_cast<double>(v), std::is_same_v<T, float> ? 32 : 64);
  } else if constexpr (StringLike<T>) {
    return string(std::string_view(v));
  } else if constexpr (ByteSlice<T>) {
    return string(Base64::standard().encode(v));
  } else if constexpr (is_duration<T>::value) {
    return integer(std::chrono::duration_cast<Duration>(v).count());
  } else if constexpr (is_optional<T>::value) {
    return v ? value(*v) : null();
  } else if constexpr (Record<T>) {
    write_json(*this, v);
    return *this;
  } else if constexpr (MapLike<T>) {
    return write_map(v);
  } else if constexpr (std::ranges::range<T>) {
    begin_array();
    for (const auto& element : v) value(element);
    return end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: declare write_json(JsonWriter&, const T&)");
  }
}

template <typename T>
bool JsonWriter::is_empty(const T& v) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (StringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (is_duration<T>::value) {
    return v.count() == 0;
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::ranges::range<T>) {
    return std::ranges::empty(v);
  } else {
    return false;
  }
}

template <typename Map>
JsonWriter& JsonWriter::write_map(const Map& map) {
  using Key = typename Map::key_type;
  // Go sorts members by the text of their keys, integer keys included.
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> members;
  members.reserve(std::ranges::size(map));
  for (const auto& [k, v] : map) {
    if constexpr (json_detail::StringLike<Key>) {
      members.emplace_back(std::string(std::string_view(k)), &v);
    } else {
      static_assert(std::is_integral_v<Key>, "JSON object keys must be strings or integers");
      members.emplace_back(std::to_string(k), &v);
    }
  }
  std::ranges::sort(members, {}, &decltype(members)::value_type::first);
  begin_object();
  for (const auto& [k, v] : members) field(k, *v);
  return end_object();
}

}  // namespace common
