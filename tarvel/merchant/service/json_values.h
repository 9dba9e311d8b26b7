#pragma once
// Values decoded from JSON as the merchant service reads and re-writes them: numbers out of wallet
// reports, and payloads written back after a rewrite. Boost.JSON stays in the readers' .cpp files
// but for this header's few users.

#include <cstdint>

#include <boost/json/value.hpp>

#include "common/json_writer.h"

namespace tarvel::merchant {

// An amount out of a decoded report: a positive signed or any unsigned integer as it is; a positive
// double rounded to the nearest integer with halves away from zero (saturating at the largest
// value); anything else, 0 and negative values included, 0.
std::uint64_t as_uint64(const boost::json::value& value);

// Writes `value` as a payload decoded into plain maps and lists is written back: object keys in
// ascending byte order, every number as a double printed the shortest way (480, not 480.0;
// 1e+21), strings escaped as every answer escapes them.
void write_decoded(common::JsonWriter& writer, const boost::json::value& value);

}  // namespace tarvel::merchant
