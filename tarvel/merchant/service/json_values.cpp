/*
 * Converts parsed Boost.JSON values in two directions, each by a switch over the value's kind. One
 * reduces a value to an unsigned amount and cannot fail, giving 0 for what is no positive number;
 * the other walks a value recursively and sends it to a JsonWriter.
 */
#include "tarvel/merchant/service/json_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tarvel::merchant {

std::uint64_t as_uint64(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      // The sign is tested before the cast, which would turn -3 into 18446744073709551613.
      return value.get_int64() > 0 ? static_cast<std::uint64_t>(value.get_int64()) : 0;
    case boost::json::kind::uint64:
      return value.get_uint64();
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (!(number > 0)) return 0;  // also NaN
      const double rounded = std::round(number);
      constexpr double kLimit = 18446744073709551616.0;  // 2^64
      // Converting a double of 2^64 or more to this type is undefined, so the limit is tested
      // first. The largest value itself has no exact double, hence the comparison with 2^64.
      return rounded >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rounded);
    }
    default:
      return 0;
  }
}

void write_decoded(common::JsonWriter& writer, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      writer.null();
      return;
    case boost::json::kind::bool_:
      writer.boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      // Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes the double
      // 9007199254740992.
      writer.number(static_cast<double>(value.get_int64()));
      return;
    case boost::json::kind::uint64:
      writer.number(static_cast<double>(value.get_uint64()));
      return;
    case boost::json::kind::double_:
      writer.number(value.get_double());
      return;
    case boost::json::kind::string:
      writer.string(std::string_view(value.get_string()));
      return;
    case boost::json::kind::array:
      writer.begin_array();
      for (const auto& element : value.get_array()) write_decoded(writer, element);
      writer.end_array();
      return;
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers leaves the const object as it is and copies no nested value. Bytes decide
      // the order, so "Z" comes before "a".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::ranges::stable_sort(members, {}, [](const auto* member) { return std::string_view(member->key()); });
      writer.begin_object();
      for (const auto* member : members) {
        writer.key(member->key());
        write_decoded(writer, member->value());
      }
      writer.end_object();
      return;
    }
  }
}

}  // namespace tarvel::merchant
