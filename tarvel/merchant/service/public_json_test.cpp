/*
 * Pins down the public rewrite from a single state word up to the finished JSON body. The payload
 * and body tests compare whole strings, so key order, escapes and number format are held fixed
 * too, and a marker that is added or renamed must be changed here as well. Records are also tried
 * inside containers, with a check that the originals stay as they were.
 */
#include "tarvel/merchant/service/public_json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {
namespace {

TEST(PublicTransferState, MapsStoredWordsAndKeepsUnknownOnesExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "queued"},          {"queued", "queued"},     {" Building ", "queued"}, {"built", "sending"},
      {"sending", "sending"},  {"preparing", "preparing"}, {"PENDING", "pending"}, {"confirmed", "confirmed"},
      {"rejected", "failed"},  {"failed", "failed"},     {"cancelled", "canceled"}, {"canceled", "canceled"},
      {" Weird ", " Weird "},  {"mempool", "mempool"},
  };
  // The quotes in the message make an empty or space-padded word visible when a case fails.
  for (const auto& [stored, shown] : cases) EXPECT_EQ(public_transfer_state(stored), shown) << "'" << stored << "'";
}

// Holds the markers whose keys sort before "raw_tx_hex_bytes", with a closing comma so that the
// size fields can follow. This is the sorted order of the output, not the order in which
// add_marker_set fills them.
constexpr std::string_view kMarkers =
    R"("broadcast_metadata_minimized_marker":"TARVEL_BROADCAST_METADATA_MIN_CR5F=1",)"
    R"("broadcast_privacy_model":"raw transaction is one-shot relay input only; merchant ledger/events keep )"
    R"(txid/status and redact raw_tx_hex",)"
    R"("confirmation_latency_hint":"accepted_to_mempool_is_immediate; )"
    R"(confirmed_waits_for_next_mined_block_and_runtime_refresh",)"
    R"("fast_confirmation_feedback_marker":"TARVEL_FAST_CONFIRMATION_FEEDBACK_CJ=1",)";

TEST(RedactEventPayload, ReplacesNestedRawTransactionsWithTheMarkerSet) {
  // The 4 characters of "abcd" count as 2 bytes. "txid" closes the object because "tx" sorts after
  // the "tr" of the latency marker.
  const std::string want = std::string(R"({"transfer":{)") + std::string(kMarkers) +
                           R"("raw_tx_hex_bytes":2,"raw_tx_hex_hex_chars":4,"raw_tx_hex_redacted":true,)"
                           R"("target_spacing_seconds":480,)"
                           R"("transfer_confirmation_latency_marker":"TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1",)"
                           R"("txid":"t"}})";
  EXPECT_EQ(redact_event_payload_raw_tx_hex(R"({"transfer": {"raw_tx_hex": "abcd", "txid": "t"}})"), want);

  // The first payload keeps its spaces and `1.50`, which shows it was not written again; the
  // second names the key but lacks its closing brace, so decoding fails. In the last, the number 5
  // leaves an empty object without markers.
  const std::pair<std::string, std::string> cases[] = {
      // Untouched unless it mentions the key, and when it is not JSON.
      {R"({"b": 1.50, "a": 2})", R"({"b": 1.50, "a": 2})"},
      {R"({"raw_tx_hex": "ab")", R"({"raw_tx_hex": "ab")"},
      {"  ", "  "},
      // Re-encoded: keys sorted, numbers printed as doubles the shortest way, other kinds dropped.
      {R"({"z": 480.0, "raw_tx_hex": "", "a": [1e21, {"raw_tx_hex": null, "k": true}]})",
       R"({"a":[1e+21,{"k":true}],"z":480})"},
      {R"([{"raw_tx_hex": 5}, "x<y"])", R"([{},"x\u003cy"])"},
  };
  for (const auto& [payload, shown] : cases) EXPECT_EQ(redact_event_payload_raw_tx_hex(payload), shown) << payload;
}

TEST(PublicForJson, RewritesTransfersAndEventsInCopiesOnly) {
  const Transfer stored{.id = "tr_1", .raw_tx_hex = "abcd", .state = "built", .workflow_json = R"({"stage":1})"};
  const Event event{.id = "evt_1", .payload_json = R"({"raw_tx_hex":"abcdef"})"};
  // A map of vectors sends the rewrite through two container overloads before it reaches the
  // transfer; `maybe` covers the optional one.
  const std::map<std::string, std::vector<Transfer>> listed{{"transfers", {stored}}};
  const std::optional<Event> maybe = event;

  EXPECT_EQ(public_for_json(stored).state, "sending");
  EXPECT_TRUE(public_for_json(stored).raw_tx_hex.empty());
  EXPECT_EQ(public_for_json(listed).at("transfers").at(0).state, "sending");
  EXPECT_NE(public_for_json(maybe)->payload_json.find(R"("raw_tx_hex_hex_chars":6)"), std::string::npos);
  EXPECT_EQ(public_for_json(std::optional<Event>()), std::nullopt);
  // The values passed in are unchanged.
  EXPECT_EQ(stored.state, "built");
  EXPECT_EQ(stored.raw_tx_hex, "abcd");
  EXPECT_EQ(listed.at("transfers").at(0).raw_tx_hex, "abcd");
  EXPECT_EQ(event.payload_json, R"({"raw_tx_hex":"abcdef"})");
}

TEST(PublicJsonBody, MapsSortTheirKeysRecordsKeepTheirFieldsAndTransfersHideTheirRawForm) {
  EXPECT_EQ(public_json_body(std::map<std::string, int>{{"b", 1}, {"a&", 2}}),
            "{\n  \"a\\u0026\": 2,\n  \"b\": 1\n}\n");
  const Transfer transfer{.id = "tr_1", .to_address = "tvlr1", .amount = 480, .fee_safety = 1.5,
                          .raw_tx_hex = "abcd", .state = "cancelled", .workflow_json = "{}",
                          .created_at = common::Time::from_unix(1'800'000'000)};
  const std::string body = public_json_body(std::vector{transfer});
  // The unset `fee` and `merchant_id` still appear, as zero and empty text, and an unset time
  // prints as year 1. The raw transaction and `workflow_json` are set on the transfer yet must be
  // absent.
  EXPECT_EQ(body,
            "[\n  {\n    \"id\": \"tr_1\",\n    \"merchant_id\": \"\",\n    \"wallet_id\": \"\",\n"
            "    \"to_address\": \"tvlr1\",\n    \"amount\": 480,\n    \"fee\": 0,\n    \"fee_mode\": \"\",\n"
            "    \"fee_safety\": 1.5,\n    \"max_auto_fee\": 0,\n    \"state\": \"canceled\",\n"
            "    \"chain_verified_recipient_amount\": false,\n    \"created_at\": \"2027-01-15T08:00:00Z\",\n"
            "    \"updated_at\": \"0001-01-01T00:00:00Z\",\n    \"confirmed_at\": \"0001-01-01T00:00:00Z\"\n  }\n]\n");
}

}  // namespace
}  // namespace tarvel::merchant
