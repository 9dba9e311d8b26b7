#pragma once
// JSON objects built at run time from key/value pairs, as answers built from maps are written:
// members in ascending byte order of their keys. A member holds a boolean, an integer, a text, a
// value already in JSON form (written compact, as RawJson is), or any other value the writer takes
// (a record, a list, a map, an empty optional for null), kept and written in the writer's style.
//
// Thread-safe: plain values.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json_writer.h"

namespace common {

// One member value of a JsonObject.
class JsonMember {
 public:
  JsonMember(bool value) : value_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonMember(T value) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  JsonMember(std::string value) : value_(std::move(value)) {}
  JsonMember(std::string_view value) : value_(std::string(value)) {}
  JsonMember(const char* value) : value_(std::string(value)) {}
  // A value already in JSON form.
  JsonMember(RawJson value) : value_(std::move(value)) {}

  // Any value JsonWriter::value takes, kept by the member and written where the member is, so
  // that an indented answer indents it too.
  template <typename T>
  static JsonMember nested(T value) {
    return JsonMember(std::shared_ptr<const Nested>(std::make_shared<const Held<T>>(std::move(value))));
  }

  friend void write_json(JsonWriter& writer, const JsonMember& member) {
    std::visit([&](const auto& held) { write_held(writer, held); }, member.value_);
  }
  // Nested values compare by identity.
  bool operator==(const JsonMember&) const = default;

 private:
  struct Nested {
    virtual ~Nested() = default;
    virtual void write(JsonWriter& writer) const = 0;
  };
  template <typename T>
  struct Held final : Nested {
    explicit Held(T v) : value(std::move(v)) {}
    void write(JsonWriter& writer) const override { writer.value(value); }
    T value;
  };
  explicit JsonMember(std::shared_ptr<const Nested> nested) : value_(std::move(nested)) {}

  template <typename T>
  static void write_held(JsonWriter& writer, const T& held) {
    writer.value(held);
  }
  static void write_held(JsonWriter& writer, const std::shared_ptr<const Nested>& held) { held->write(writer); }

  std::variant<bool, std::int64_t, std::uint64_t, std::string, RawJson, std::shared_ptr<const Nested>> value_;
};

// Written with its keys in ascending byte order.
using JsonObject = std::map<std::string, JsonMember, std::less<>>;

// `value` in compact JSON form, for a member of a JsonObject: maps (objects among them) with their
// keys in byte order, empty ranges as [] and empty maps as {}; "null" for a value JSON cannot hold.
template <typename T>
RawJson nested_json(const T& value) {
  return RawJson{to_json(value).value_or("null")};
}

}  // namespace common
