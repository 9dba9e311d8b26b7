/*
 * Rewrites records and decoded JSON, on copies, into the form shown to the public. Event payloads
 * are decoded, walked recursively and written out again, with raw transaction text giving way to a
 * fixed marker set and its size. Transfers take a shorter path: the state word is mapped and the
 * raw text cleared, with no markers left.
 */
#include "tarvel/merchant/service/public_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "tarvel/merchant/service/json_values.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kRawTxHexKey = "raw_tx_hex";

void add_marker_set(boost::json::object& out, std::size_t hex_chars) {
  out["raw_tx_hex_redacted"] = true;
  out["broadcast_metadata_minimized_marker"] = "TARVEL_BROADCAST_METADATA_MIN_CR5F=1";
  out["broadcast_privacy_model"] =
      "raw transaction is one-shot relay input only; merchant ledger/events keep txid/status and redact raw_tx_hex";
  // Two hex characters make a byte, so "abcd" gives 4 and 2. The division rounds down: 5
  // characters also give 2.
  out["raw_tx_hex_hex_chars"] = hex_chars;
  out["raw_tx_hex_bytes"] = hex_chars / 2;
  out["transfer_confirmation_latency_marker"] = "TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1";
  out["fast_confirmation_feedback_marker"] = "TARVEL_FAST_CONFIRMATION_FEEDBACK_CJ=1";
  out["target_spacing_seconds"] = 480;
  out["confirmation_latency_hint"] =
      "accepted_to_mempool_is_immediate; confirmed_waits_for_next_mined_block_and_runtime_refresh";
}

}  // namespace

std::string public_transfer_state(std::string_view state) {
  // Matching uses this trimmed, lower-cased copy, so "PENDING" comes out as "pending"; the last
  // line returns `state` instead, which keeps an unlisted word's case and spaces.
  const std::string word = common::to_lower(common::trim_space(state));
  if (word.empty() || word == "queued" || word == "building") return "queued";
  if (word == "built" || word == "sending") return "sending";
  if (word == "rejected" || word == "failed") return "failed";
  if (word == "cancelled" || word == "canceled") return "canceled";
  if (word == "preparing" || word == "pending" || word == "confirmed") return word;
  return std::string(state);
}

boost::json::value redact_raw_tx_hex(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    boost::json::object out;
    for (const auto& [key, member] : *object) {
      // The key must match exactly: "raw_tx_hex_bytes" and the other markers pass through, so
      // redacting a second time keeps the sizes.
      if (key != kRawTxHexKey) {
        out[key] = redact_raw_tx_hex(member);
      } else if (const auto* text = member.if_string(); text != nullptr && !text->empty()) {
        add_marker_set(out, text->size());
      }
    }
    return out;
  }
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(redact_raw_tx_hex(element));
    return out;
  }
  return value;
}

std::string redact_event_payload_raw_tx_hex(std::string_view payload) {
  // The substring test spares payloads without the name from decoding, which keeps their spacing
  // and number format. It also matches inside a longer key or a text, and then the payload is
  // re-encoded even if nothing is taken out.
  if (common::trim_space(payload).empty() || payload.find(kRawTxHexKey) == std::string_view::npos) {
    return std::string(payload);
  }
  auto decoded = common::json::parse(payload);
  if (!decoded) return std::string(payload);
  common::JsonWriter writer;
  write_decoded(writer, redact_raw_tx_hex(*decoded));
  auto text = writer.finish();
  return text ? std::move(*text) : std::string(payload);
}

Transfer public_for_json(const Transfer& transfer) {
  Transfer out = transfer;
  out.state = public_transfer_state(transfer.state);
  out.raw_tx_hex.clear();
  return out;
}

Event public_for_json(const Event& event) {
  Event out = event;
  out.payload_json = redact_event_payload_raw_tx_hex(event.payload_json);
  return out;
}

}  // namespace tarvel::merchant
