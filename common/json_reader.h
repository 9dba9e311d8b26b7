#pragma once
// Reading JSON files into records with the rules of Go's encoding/json, so that files written by
// hand or by earlier versions of the system (the node configuration, the mining-pool ledger) read
// as they always have:
//   - each member of an object goes to the field of the same key, matched exactly or, when no key
//     matches exactly, without regard to letter case; members without a field are ignored; a key
//     given twice keeps its last value;
//   - null leaves a field as it was, except that a list becomes empty;
//   - a list replaces the field's whole list;
//   - a value of another kind than its field's (a string for an integer, a fraction or an
//     out-of-range number for an integer, a negative number for an unsigned one) is an error that
//     names the field: "json: cannot unmarshal string into storage.cache_mb of type int64".
// Parsing is strict JSON: no comments, no trailing commas, valid UTF-8 only.
//
// Boost.JSON's value type appears here; include this header only where JSON is read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace common::json {

// One whole JSON document. Errors: "invalid json at byte %d: %s" (the offset where reading stopped,
// the parser's reason), and "invalid json at byte %d: trailing data" for text after the value.
Result<boost::json::value> parse(std::string_view text);

// Fills one element of a list or one nested record from `value`; `path` names it in errors
// ("workers[2]", "storage").
using Decoder = std::function<Status(const boost::json::value& value, const std::string& path)>;

// The fields of one record: bind each key to its destination, then decode() an object into them.
// The destinations are held by reference and must outlive decode(). Not safe for concurrent use.
class Fields {
 public:
  // `path` names the record in error texts; empty for the document itself.
  explicit Fields(std::string path = "") : path_(std::move(path)) {}

  Fields& text(std::string_view key, std::string& out);
  Fields& boolean(std::string_view key, bool& out);
  Fields& int64(std::string_view key, std::int64_t& out);
  Fields& uint64(std::string_view key, std::uint64_t& out);
  // Narrower unsigned fields: a number beyond the field's width is a type error, as a negative one.
  Fields& uint32(std::string_view key, std::uint32_t& out);
  Fields& uint16(std::string_view key, std::uint16_t& out);
  // Any JSON number, as the nearest double.
  Fields& float64(std::string_view key, double& out);
  Fields& texts(std::string_view key, std::vector<std::string>& out);
  // A nested record, decoded by `decode` (which usually runs a Fields of its own on the value).
  Fields& record(std::string_view key, Decoder decode);
  // A list of records: each element of the array is decoded into a fresh T by `decode_element`.
  template <typename T>
  Fields& list(std::string_view key, std::vector<T>& out,
               std::function<Status(const boost::json::value&, const std::string&, T&)> decode_element);

  // Applies the members of `value` (an object, or null which changes nothing) in document order.
  // The first error ends decoding; fields decoded before it keep their new values.
  Status decode(const boost::json::value& value) const;

 private:
  struct Binding {
    std::string key;
    Decoder decode;
  };
  Fields& bind(std::string_view key, Decoder decode);
  const Binding* find(std::string_view key) const;

  std::string path_;
  std::vector<Binding> bindings_;
};

// "json: cannot unmarshal <kind of value> into <path> of type <type>".
Error type_error(const boost::json::value& value, const std::string& path, std::string_view type);

// `path` + "." + `key`, or `key` alone at the top level.
std::string member_path(const std::string& path, std::string_view key);

template <typename T>
Fields& Fields::list(std::string_view key, std::vector<T>& out,
                     std::function<Status(const boost::json::value&, const std::string&, T&)> decode_element) {
  return bind(key, [&out, decode_element = std::move(decode_element)](const boost::json::value& value,
                                                                     const std::string& path) -> Status {
    if (value.is_null()) {
      out.clear();
      return {};
    }
    if (!value.is_array()) return std::unexpected(type_error(value, path, "list"));
    std::vector<T> decoded;
    decoded.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) {
      T item{};
      if (auto ok = decode_element(element, path + "[" + std::to_string(decoded.size()) + "]", item); !ok) {
        return ok;
      }
      decoded.push_back(std::move(item));
    }
    out = std::move(decoded);
    return {};
  });
}

}  // namespace common::json
