#pragma once
// What the method modules of the server share: refusals, results written as JSON, parameters read
// leniently or, for integers, strictly, and the tip. Internal to tarvel/node/rpc.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "tarvel/node/rpc/server.h"
#include "tarvel/state/chain/chain_reader.h"

namespace tarvel::rpc::detail {

inline std::unexpected<RpcError> refuse(std::int64_t code, std::string_view message) {
  return std::unexpected(RpcError{code, std::string(message)});
}

// Results shaped as maps are written with their keys in ascending order.
using JsonMap = std::map<std::string, common::RawJson>;

// REQUIRES: `value` holds no floating-point number that JSON cannot hold (results hold text,
// integers and finite ratios, which always write).
template <typename T>
std::string result_json(const T& value) {
  return common::to_json(value).value();
}

template <typename T>
common::RawJson raw(const T& value) {
  return common::RawJson{result_json(value)};
}

// "params" as an array of T: a value that is not an array reads as an empty one, an element of
// the wrong kind as T's zero value.
template <typename T>
std::vector<T> lenient_params(common::json_view::Value params) {
  std::vector<T> values;
  (void)common::json_view::decode(params, values);
  return values;
}

// `value` as an integer from `min` to `max`; nullopt for anything but an integer literal in that
// range (a fraction, an exponent, a string, null, a boolean...): a number is never guessed at.
template <typename T>
std::optional<T> integer_in_range(common::json_view::Value value, T min = std::numeric_limits<T>::min(),
                                  T max = std::numeric_limits<T>::max()) {
  T out{};
  if (value.kind != common::json_view::Kind::number || !common::json_view::decode(value, out) || out < min || out > max) {
    return std::nullopt;
  }
  return out;
}

// The element at `index` of "params" as integer_in_range reads it; nullopt when there is no such
// element ("params" that is not an array has none). An element it does not read is refused with
// kInvalidParams and `bad`, which names the parameter.
template <typename T>
std::expected<std::optional<T>, RpcError> integer_param(common::json_view::Value params, std::size_t index,
                                                        std::string_view bad, T min = std::numeric_limits<T>::min(),
                                                        T max = std::numeric_limits<T>::max()) {
  const auto values = lenient_params<common::json_view::Value>(params);
  if (index >= values.size()) return std::nullopt;
  const std::optional<T> value = integer_in_range<T>(values[index], min, max);
  if (!value) return refuse(kInvalidParams, bad);
  return value;
}

// As integer_param for a parameter that must be there: `missing` without it.
template <typename T>
std::expected<T, RpcError> required_integer_param(common::json_view::Value params, std::size_t index,
                                                  std::string_view missing, std::string_view bad,
                                                  T min = std::numeric_limits<T>::min(),
                                                  T max = std::numeric_limits<T>::max()) {
  auto value = integer_param<T>(params, index, bad, min, max);
  if (!value) return std::unexpected(value.error());
  if (!*value) return refuse(kInvalidParams, missing);
  return **value;
}

// The head hash (an unreadable head counts as an empty chain) and the tip height, which there is
// not for a zero head or a head without an index record.
struct Tip {
  chain::Hash head{};
  std::optional<std::int64_t> height;
};
Tip read_tip(const chain::ChainReader& reader);

// A 32-byte hex parameter, the first element of "params": `missing` without one, `bad` when it is
// not a string of 64 hex digits (after trimming white space when `trim`).
std::expected<chain::Hash, RpcError> hash_param(common::json_view::Value params, bool trim, std::string_view missing,
                                                std::string_view bad);
// The block hash parameter: "missing params" without one, "bad hash" unless 64 hex digits
// (untrimmed).
std::expected<chain::Hash, RpcError> block_hash_param(common::json_view::Value params);

// The txid parameter: "missing txid" without one, "bad txid" unless 64 hex digits once trimmed.
std::expected<chain::Hash, RpcError> txid_param(common::json_view::Value params);

}  // namespace tarvel::rpc::detail
