/*
 * Turns text received from outside into checked values, and answers text that does not fit with an
 * error, a default or a JSON null. A submit body is trimmed, taken out of its JSON wrapping if it
 * has one, compacted, decoded from hex and parsed; up to the decoding, each step views the buffers
 * that the function itself owns. A mesh answer is parsed once, its numbers are checked over the
 * whole tree, and only then is it written. No state is kept between calls.
 */
#include "tarvel/node/dashboard/dashboard_input.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/url/parse.hpp>

#include "common/form_input.h"
#include "common/hex.h"
#include "common/json_view.h"
#include "common/strconv.h"
#include "common/strings.h"

namespace tarvel::dashboard {
namespace {

namespace jv = common::json_view;

// Whether every number in `value` is a finite 64-bit float, as decoding into `any` requires.
bool floats_fit(jv::Value value) {
  switch (value.kind) {
    case jv::Kind::number: {
      double number = 0;
      // A literal such as 1e999 is valid JSON but has no finite double, so decoding fails here.
      return jv::decode(value, number).has_value();
    }
    case jv::Kind::array:
      return std::ranges::all_of(jv::elements(value), floats_fit);
    case jv::Kind::object:
      return std::ranges::all_of(jv::members(value), [](const auto& member) { return floats_fit(member.second); });
    default:
      return true;
  }
}

// Call this only after floats_fit has accepted the whole tree, because the result of decoding a
// number is dropped here.
void write_any(common::JsonWriter& writer, jv::Value value) {
  switch (value.kind) {
    case jv::Kind::null:
      writer.null();
      return;
    case jv::Kind::boolean:
      writer.boolean(value.text == "true");
      return;
    case jv::Kind::number: {
      double number = 0;
      (void)jv::decode(value, number);  // floats_fit checked it
      writer.number(number);
      return;
    }
    case jv::Kind::string: {
      // Backs the view when the string has to be unescaped, so it must live until the writer has
      // taken the text.
      std::string scratch;
      writer.string(jv::string_view_of(value, scratch));
      return;
    }
    case jv::Kind::array:
      writer.begin_array();
      for (const jv::Value& element : jv::elements(value)) write_any(writer, element);
      writer.end_array();
      return;
    case jv::Kind::object: {
      std::map<std::string, jv::Value> sorted;  // a repeated key keeps its last value
      for (auto& [key, member] : jv::members(value)) sorted[std::move(key)] = member;
      writer.begin_object();
      for (const auto& [key, member] : sorted) {
        writer.key(key);
        write_any(writer, member);
      }
      writer.end_object();
      return;
    }
  }
}

}  // namespace

common::Result<wire::TxV1> decode_submit_body(std::string body) {
  std::string_view text = common::trim_space(body);
  if (text.empty()) return common::fail("{}", kEmptyBodyError);
  // The member is viewed where it lies in the body; only a string with escapes is copied (scratch).
  std::string scratch;
  // If no step below finds a usable member, `text` still views the whole object, whose brace then
  // fails as hex.
  if (text.front() == '{') {
    if (auto parsed = jv::parse(text)) {
      jv::Value member;
      if (jv::Fields::of(*parsed, "").field("raw_tx_hex", member).finish() && member.kind == jv::Kind::string) {
        const std::string_view trimmed = common::trim_space(jv::string_view_of(member, scratch));
        if (!trimmed.empty()) text = trimmed;
      }
    }
  }
  // Compacted into the front of whichever buffer `text` views, both owned here.
  auto bytes = common::from_hex(common::compact_raw_tx_hex({const_cast<char*>(text.data()), text.size()}));
  if (!bytes) return common::fail("{}", kBadHexError);
  // `bytes` holds the decoded copy, so the hex can be given up before parsing to lower peak
  // memory. `text` dangles from here on.
  body.clear();
  body.shrink_to_fit();
  scratch.clear();
  scratch.shrink_to_fit();
  auto parsed = wire::parse_tx_v1(*bytes);
  // Bytes left over after one transaction are refused: a valid hex followed by "00" parses but
  // uses one byte too few.
  if (!parsed || parsed->used != bytes->size()) return common::fail("{}", kBadTxError);
  return std::move(parsed->tx);
}

common::Result<std::int64_t> coinbase_count(const std::optional<std::string>& n) {
  if (!n || n->empty()) return kDefaultCoinbaseCount;
  auto parsed = common::parse_int(*n, 10, 64);
  // Overflow fails in parse_int, so a number of twenty nines is refused, while 500 passes and is
  // capped below.
  if (!parsed || *parsed < 1) return common::fail("{}", kBadCountError);
  return std::min(*parsed, kMaxCoinbaseCount);
}

std::size_t mempool_listing_limit(const std::optional<std::string>& n) {
  if (!n) return kDefaultMempoolListing;
  auto parsed = common::parse_int(*n, 10, 64);
  // Negatives must go before the cast, which would turn -3 into a huge size.
  if (!parsed || *parsed <= 0) return kDefaultMempoolListing;
  return static_cast<std::size_t>(std::min<std::int64_t>(*parsed, kMaxMempoolListing));
}

void write_mesh_data(common::JsonWriter& writer, std::string_view body) {
  auto parsed = jv::parse(body);
  // The check comes before the first write, so "[1e999]" gives null and not half an array.
  if (!parsed || !floats_fit(*parsed)) {
    writer.null();
    return;
  }
  write_any(writer, *parsed);
}

std::string relay_http_base(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  std::string scheme(parsed->scheme());
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  std::string base = scheme.empty() ? "" : scheme + ":";
  // The authority keeps user info, brackets and port as they were encoded.
  if (parsed->has_authority()) base += "//" + std::string(parsed->encoded_authority());
  return base;
}

}  // namespace tarvel::dashboard
