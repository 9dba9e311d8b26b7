#pragma once
// An answer object built member by member, for answers whose members differ in type: written with
// its keys in ascending byte order, as the API writes every map, each member compact.

#include <map>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace tarvel::merchant {

// One member's value as compact JSON; a value JSON cannot hold is null.
template <typename T>
common::RawJson json_member(const T& value) {
  return {common::to_json(value).value_or("null")};
}

class JsonObject {
 public:
  // Sets (or replaces) a member; a value JSON cannot hold is written as null.
  template <typename T>
  JsonObject& set(std::string_view key, const T& value) {
    members_.insert_or_assign(std::string(key), json_member(value));
    return *this;
  }

  friend void write_json(common::JsonWriter& w, const JsonObject& object) { w.value(object.members_); }

 private:
  std::map<std::string, common::RawJson> members_;
};

}  // namespace tarvel::merchant
