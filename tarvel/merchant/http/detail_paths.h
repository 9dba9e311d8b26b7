#pragma once
// The shape of a request to a record's detail path, such as POST /api/v1/security/users/<id>/lock:
// the path below the collection's prefix is split (split_tail), and only a POST of exactly two
// segments, the record's id and one of the collection's actions, acts on a record.
//
// Pure functions; any number of request tasks may call them at once.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvel::merchant {

struct DetailRequest {
  enum class Shape : std::uint8_t {
    missing_id,  // no segment, or an empty first one: 400 "<record> id required"
    action,      // POST <id>/<action>: act on the record
    other,       // anything else: 404 "not found"
  };
  Shape shape = Shape::other;
  std::string id{};      // for an action: the first segment, as sent
  std::string action{};  // for an action: one of the actions given
};

// What a request with this method and (decoded) path asks of the records below `prefix`.
DetailRequest parse_detail_request(std::string_view method, std::string_view path, std::string_view prefix,
                                   std::initializer_list<std::string_view> actions);

}  // namespace tarvel::merchant
