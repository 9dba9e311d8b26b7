#pragma once
// What the node dashboard reads from outside: the body of a raw transaction submit, the "n" query
// parameters of the listings (as common::query_value reads them), and the mesh answers of relay
// gateways. Pure functions, so that each can be fuzzed and benchmarked without a server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::dashboard {

// The largest submit body processed: 64 MiB. The body is read with one byte more, so that a longer
// body is recognised without being held whole.
inline constexpr std::size_t kSubmitBodyLimit = 64 * 1024 * 1024;

inline constexpr std::string_view kEmptyBodyError = "empty body";
inline constexpr std::string_view kBadHexError = "bad hex";
inline constexpr std::string_view kBadTxError = "bad tx";

// Decodes a submit body into one transparent transaction. The body, trimmed of white space, is
// either the hex itself or a JSON object whose "raw_tx_hex" member (matched without regard to case)
// holds it; an object that does not decode, or whose member is blank, counts as hex text. A leading
// lower-case "0x" is dropped, then every line feed, carriage return and space (tabs stay and make
// the hex bad). The bytes must hold exactly one transaction.
// Errors: "empty body", "bad hex", "bad tx". `body` is taken by value and compacted in place, so a
// 64 MiB body costs one more copy at most (the caller may move it in).
common::Result<wire::TxV1> decode_submit_body(std::string body);

inline constexpr std::string_view kBadCountError = "bad n";
inline constexpr std::int64_t kDefaultCoinbaseCount = 20;
inline constexpr std::int64_t kMaxCoinbaseCount = 200;

// The number of coinbases to list: "n" absent or empty gives 20; otherwise a decimal integer >= 1
// ("bad n" else), capped at 200.
common::Result<std::int64_t> coinbase_count(const std::optional<std::string>& n);

inline constexpr std::size_t kDefaultMempoolListing = 200;
inline constexpr std::size_t kMaxMempoolListing = 2000;

// The number of pool entries to list: 200 when "n" is absent, not a decimal integer or <= 0;
// capped at 2000. Never an error.
std::size_t mempool_listing_limit(const std::optional<std::string>& n);

// A gateway's mesh answer as one JSON value in the dashboard's answer: the body decoded as any JSON
// value and written again as Go writes a decoded `any` (object keys sorted, the last of a repeated
// key kept, numbers as 64-bit floats); null when the body is not JSON.
void write_mesh_data(common::JsonWriter& writer, std::string_view body);

// The HTTP base of a relay gateway URL: "ws" becomes "http", "wss" "https" (other schemes stay),
// path, query and fragment dropped: "wss://gw:443/ws?x=1" gives "https://gw:443". A URL that does
// not parse comes back unchanged.
std::string relay_http_base(std::string_view url);

}  // namespace tarvel::dashboard
