/*
 * Converts an address-book record to and from JSON and gives it hash-derived bucket numbers.
 * Encoding leaves out some unset fields, and decoding starts from a default record, so what was
 * left out comes back as empty or 0. Decoding stops at the first member of a wrong type and
 * returns only the error, not the half-filled record. Bucket assignment is a separate step that
 * neither direction runs by itself.
 */
#include "tarvel/p2p/peer_record.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/strings.h"
#include "tarvel/p2p/peer_address.h"

namespace tarvel::p2p {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 2'166'136'261u;
constexpr std::uint32_t kFnvPrime = 16'777'619u;

common::Status read_text(const boost::json::value& value, std::string_view name, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return common::fail("peer record: {} is not a text", name);
  out.assign(value.get_string().begin(), value.get_string().end());
  return {};
}

common::Status read_integer(const boost::json::value& value, std::string_view name, std::int64_t& out) {
  if (value.is_null()) return {};
  // The parser stores an integer above the signed range as unsigned and 1.0 or 1e2 as a double, so
  // this one test refuses them all without any rounding.
  if (!value.is_int64()) return common::fail("peer record: {} is not a 64-bit integer", name);
  out = value.get_int64();
  return {};
}

}  // namespace

void write_json(common::JsonWriter& w, const PeerRecord& r) {
  w.begin_object()
      .field("address", r.address)
      .field_omitempty("source", r.source)
      .field("last_seen", r.last_seen)
      .field("last_success", r.last_success)
      .field_omitempty("last_try", r.last_try)
      .field_omitempty("fail_count", r.fail_count)
      .field_omitempty("attempts", r.attempts)
      .field("ban_score", r.ban_score)
      .field_omitempty("new_bucket", r.new_bucket)
      .field_omitempty("tried_bucket", r.tried_bucket)
      .end_object();
}

std::string encode_peer_record(const PeerRecord& record) {
  // Texts and integers are all a record holds, so the writer has nothing to refuse.
  return *common::to_json(record);
}

common::Result<PeerRecord> decode_peer_record(std::string_view json) {
  boost::system::error_code error;
  const boost::json::value root = boost::json::parse(json, error);
  if (error) return common::fail("peer record: {}", error.message());
  PeerRecord record;
  if (root.is_null()) return record;
  if (!root.is_object()) return common::fail("peer record: not an object");
  for (const auto& member : root.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& value = member.value();
    // A key that matches no branch leaves this status at its default, which is success, so unknown
    // members pass the check below.
    common::Status read;
    if (key == "address") read = read_text(value, key, record.address);
    else if (key == "source") read = read_text(value, key, record.source);
    else if (key == "last_seen") read = read_integer(value, key, record.last_seen);
    else if (key == "last_success") read = read_integer(value, key, record.last_success);
    else if (key == "last_try") read = read_integer(value, key, record.last_try);
    else if (key == "fail_count") read = read_integer(value, key, record.fail_count);
    else if (key == "attempts") read = read_integer(value, key, record.attempts);
    else if (key == "ban_score") read = read_integer(value, key, record.ban_score);
    else if (key == "new_bucket") read = read_integer(value, key, record.new_bucket);
    else if (key == "tried_bucket") read = read_integer(value, key, record.tried_bucket);
    if (!read) return std::unexpected(read.error());
  }
  return record;
}

std::uint32_t bucket_hash(std::initializer_list<std::string_view> parts) {
  std::uint32_t hash = kFnvOffsetBasis;
  for (std::string_view part : parts) {
    for (char c : common::to_lower(common::trim_space(part))) {
      // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits where
      // char is signed.
      hash ^= static_cast<std::uint8_t>(c);
      hash *= kFnvPrime;
    }
    // Marks the end of a part, so that {"ab", "c"} and {"a", "bc"} go through different steps; XOR
    // with a zero byte would change nothing, so the multiplication alone is enough.
    hash *= kFnvPrime;
  }
  return hash;
}

void classify_buckets(PeerRecord& record) {
  if (record.source.empty()) record.source = net_group_key(record.address);
  if (record.new_bucket <= 0) record.new_bucket = bucket_hash({record.address, record.source, "new"}) & 0x3ff;
  if (record.tried_bucket <= 0) record.tried_bucket = bucket_hash({record.address, "tried"}) & 0xff;
}

}  // namespace tarvel::p2p
