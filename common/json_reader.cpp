/*
 * Turns JSON text into a Boost.JSON value tree and copies the tree's members into bound variables.
 * Each typed method of Fields wraps its destination in a Decoder and stores it under a key through
 * bind(); nothing is read until decode() walks an object, looks up each member with find() and
 * runs the decoder it gets. Nested records and lists run further decoders with a longer path, so
 * an error deep in the tree still names its whole route. Scalars share read_scalar, which is where
 * null and kind mismatches are settled.
 */
#include "common/json_reader.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "common/strconv.h"
#include "common/strings.h"

namespace common::json {
namespace {

// Go's name of a JSON value's kind in its type errors; numbers carry their text ("number 1.5").
std::string kind_text(const boost::json::value& value) {
  // Only doubles go through format_float, so the text in the error is that of the parsed number
  // and not of the document: 1e2 is reported as "number 100". Signed and unsigned integers reach
  // the default case.
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::double_:
      return "number " + format_float(value.get_double(), 'g');
    default:
      return "number " + boost::json::serialize(value);
  }
}

// A scalar member: null leaves `out` as it is; `extract` gives the value, or nullopt when the JSON
// value is of another kind than `type`.
template <typename T, typename Extract>
Status read_scalar(const boost::json::value& value, const std::string& path, std::string_view type, T& out,
                   Extract extract) {
  // Null is settled before `extract` runs, so extractors need not know about it. On a mismatch
  // `out` is not touched either; it is assigned only once a value has been extracted.
  if (value.is_null()) return {};
  std::optional<T> extracted = extract(value);
  if (!extracted) return std::unexpected(type_error(value, path, type));
  out = std::move(*extracted);
  return {};
}

Status read_text(const boost::json::value& value, const std::string& path, std::string& out) {
  return read_scalar(value, path, "string", out, [](const boost::json::value& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return std::string(v.get_string());
  });
}

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  boost::json::parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value and the white space around it, and returns the
  // bytes it took. A count below the text's size without an error therefore means something
  // follows the value; with an error, the same count is the offset reported.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) return fail("invalid json at byte {}: trailing data", used);
  if (ec) return fail("invalid json at byte {}: {}", used, ec.message());
  return parser.release();
}

Error type_error(const boost::json::value& value, const std::string& path, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", kind_text(value),
                           path.empty() ? "value" : path, type));
}

std::string member_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Bindings keep the order of the calls, which decides ties in find() between keys that differ only
// in case. Returning *this is what lets calls be chained.
Fields& Fields::bind(std::string_view key, Decoder decode) {
  bindings_.push_back(Binding{std::string(key), std::move(decode)});
  return *this;
}

Fields& Fields::text(std::string_view key, std::string& out) {
  return bind(key, [&out](const boost::json::value& value, const std::string& path) {
    return read_text(value, path, out);
  });
}

Fields& Fields::boolean(std::string_view key, bool& out) {
  return bind(key, [&out](const boost::json::value& value, const std::string& path) {
    return read_scalar(value, path, "bool", out, [](const boost::json::value& v) -> std::optional<bool> {
      if (!v.is_bool()) return std::nullopt;
      return v.get_bool();
    });
  });
}

Fields& Fields::int64(std::string_view key, std::int64_t& out) {
  return bind(key, [&out](const boost::json::value& value, const std::string& path) {
    // The parser gives int64 to every integer literal that fits it; uint64 and double mean the
    // literal was larger, a fraction or had an exponent, which Go refuses for integer fields too.
    return read_scalar(value, path, "int64", out, [](const boost::json::value& v) -> std::optional<std::int64_t> {
      if (!v.is_int64()) return std::nullopt;
      return v.get_int64();
    });
  });
}

namespace {

// An unsigned integer that fits T, named `type` in errors.
template <typename T>
Decoder unsigned_decoder(T& out, std::string_view type) {
  // `type` is captured as a view, so the text behind it must outlive the decoder; the callers
  // below pass string literals.
  return [&out, type](const boost::json::value& value, const std::string& path) {
    return read_scalar(value, path, type, out, [](const boost::json::value& v) -> std::optional<T> {
      std::uint64_t wide = 0;
      if (v.is_uint64()) {
        wide = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        wide = static_cast<std::uint64_t>(v.get_int64());
      } else {
        return std::nullopt;
      }
      // Refuses a number too wide for T before the cast could cut it: 70000 for a uint16 field
      // exceeds 65535 and becomes a type error instead of 4464.
      if (wide > std::numeric_limits<T>::max()) return std::nullopt;
      return static_cast<T>(wide);
    });
  };
}

}  // namespace

Fields& Fields::uint64(std::string_view key, std::uint64_t& out) {
  return bind(key, unsigned_decoder(out, "uint64"));
}

Fields& Fields::uint32(std::string_view key, std::uint32_t& out) {
  return bind(key, unsigned_decoder(out, "uint32"));
}

Fields& Fields::uint16(std::string_view key, std::uint16_t& out) {
  return bind(key, unsigned_decoder(out, "uint16"));
}

Fields& Fields::float64(std::string_view key, double& out) {
  return bind(key, [&out](const boost::json::value& value, const std::string& path) {
    return read_scalar(value, path, "float64", out, [](const boost::json::value& v) -> std::optional<double> {
      // Takes all three number kinds of the parser, so 3 and 1e2 both fill a double; a large
      // integer may be rounded.
      if (!v.is_number()) return std::nullopt;
      return v.to_number<double>();
    });
  });
}

Fields& Fields::texts(std::string_view key, std::vector<std::string>& out) {
  // A null element leaves its fresh string as it was made, so ["a",null] gives "a" and an empty
  // text.
  return list<std::string>(key, out, read_text);
}

Fields& Fields::record(std::string_view key, Decoder decode) { return bind(key, std::move(decode)); }

// The exact pass over all bindings has to finish before the folded one starts; in a single pass, a
// binding "key" placed first would take a member "Key" from a later binding of that exact name.
// The pointer returned leads into bindings_ and holds only until another key is bound.
const Fields::Binding* Fields::find(std::string_view key) const {
  for (const auto& binding : bindings_) {
    if (binding.key == key) return &binding;
  }
  const std::string folded = to_lower(key);
  for (const auto& binding : bindings_) {
    if (to_lower(binding.key) == folded) return &binding;
  }
  return nullptr;
}

Status Fields::decode(const boost::json::value& value) const {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(type_error(value, path_, "object"));
  // Members that differ in case are separate here and may reach the same field, where the later
  // value replaces the earlier.
  for (const auto& member : value.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Binding* binding = find(key);
    if (binding == nullptr) continue;
    // The path uses the bound key, not the document's spelling, so a wrong "NAME" is reported as
    // name.
    if (auto ok = binding->decode(member.value(), member_path(path_, binding->key)); !ok) return ok;
  }
  return {};
}

}  // namespace common::json
