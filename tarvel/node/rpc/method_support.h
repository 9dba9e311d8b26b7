#pragma once
// What the method modules of the server share: refusals, results written as JSON, parameters read
// leniently, and the tip. Internal to tarvel/node/rpc.

#include <cstdint>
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
