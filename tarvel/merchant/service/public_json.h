#pragma once
// The public rewrite of what the merchant web API shows: every JSON answer and every stored event
// payload passes through it. A transfer shows its public state word and never its raw transaction;
// an event's payload has every non-empty "raw_tx_hex" replaced by a marker set that tells its size.
// The values passed in are never modified.
//
// Answers that carry a transfer or an event hold the record itself (in a list, an optional or a
// map's value), not JSON rendered from it, so the rewrite sees it; records inside other records are
// not rewritten.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "tarvel/merchant/records.h"

namespace tarvel::merchant {

// The public word of a stored transfer state: trimmed and lower-cased, "" "queued" "building" give
// "queued", "built" "sending" give "sending", "rejected" "failed" give "failed", "cancelled"
// "canceled" give "canceled", "preparing" "pending" "confirmed" stay; any other word is returned
// exactly as stored.
std::string public_transfer_state(std::string_view state);

// A decoded value with every "raw_tx_hex" key of every object taken out, recursively: a non-empty
// text is replaced by the marker set (its length in hex characters and in bytes among it), any
// other value is dropped.
boost::json::value redact_raw_tx_hex(const boost::json::value& value);

// An event payload with redact_raw_tx_hex applied: unchanged when it does not mention "raw_tx_hex"
// or is not valid JSON; otherwise re-encoded compactly with sorted keys and Go-style numbers.
std::string redact_event_payload_raw_tx_hex(std::string_view payload);

template <typename T>
struct publishes : std::false_type {};
template <>
struct publishes<Transfer> : std::true_type {};
template <>
struct publishes<Event> : std::true_type {};
template <typename T>
struct publishes<std::vector<T>> : publishes<T> {};
template <typename T>
struct publishes<std::optional<T>> : publishes<T> {};
template <typename K, typename V, typename C, typename A>
struct publishes<std::map<K, V, C, A>> : publishes<V> {};
// Whether T is or holds a record the rewrite changes.
template <typename T>
inline constexpr bool publishes_v = publishes<T>::value;

// A copy with the public state word and no raw transaction.
Transfer public_for_json(const Transfer& transfer);
// A copy whose payload went through redact_event_payload_raw_tx_hex.
Event public_for_json(const Event& event);

// Values that hold no transfer or event are shown as they are, without a copy.
template <typename T>
  requires(!publishes_v<T>)
const T& public_for_json(const T& value) {
  return value;
}

template <typename T>
  requires publishes_v<T>
std::vector<T> public_for_json(const std::vector<T>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const T& element : list) out.push_back(public_for_json(element));
  return out;
}

template <typename T>
  requires publishes_v<T>
std::optional<T> public_for_json(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return public_for_json(*value);
}

template <typename K, typename V, typename C, typename A>
  requires publishes_v<V>
std::map<K, V, C, A> public_for_json(const std::map<K, V, C, A>& map) {
  std::map<K, V, C, A> out;
  for (const auto& [key, value] : map) out.emplace(key, public_for_json(value));
  return out;
}

}  // namespace tarvel::merchant
