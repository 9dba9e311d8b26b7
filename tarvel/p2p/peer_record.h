#pragma once
// PeerRecord: one address-book record, stored as compact JSON under "b2:peer:" + address with its
// keys in this order; "source", "last_try", "fail_count", "attempts", "new_bucket" and
// "tried_bucket" are left out when empty or 0:
//   {"address":"10.1.2.3:28444","source":"v4:10.1.0.0/16","last_seen":1700000000,"last_success":0,
//    "last_try":1700000000,"fail_count":1,"attempts":1,"ban_score":5,"new_bucket":617,
//    "tried_bucket":36}

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"

namespace tarvel::p2p {

struct PeerRecord {
  std::string address{};          // "ip:port" ("[v6]:port"); empty stands for the key's address
  std::string source{};           // the network group (net_group_key); filled in when empty
  std::int64_t last_seen = 0;     // Unix seconds: last offered, tried or reached
  std::int64_t last_success = 0;  // Unix seconds of the last completed handshake; 0 = never
  std::int64_t last_try = 0;      // Unix seconds of the last dial result
  std::int64_t fail_count = 0;    // failed dials since the last success
  std::int64_t attempts = 0;      // dials recorded
  std::int64_t ban_score = 0;     // the book's own penalty, kept within 0..10,000 on save
  std::int64_t new_bucket = 0;    // 0..1,023; 0 = not assigned
  std::int64_t tried_bucket = 0;  // 0..255; 0 = not assigned

  bool operator==(const PeerRecord&) const = default;
};

void write_json(common::JsonWriter& writer, const PeerRecord& record);
std::string encode_peer_record(const PeerRecord& record);

// Reads a stored record as the book always has: members matched by their exact names, unknown
// members ignored, null leaves a field as it was, the literal null is an empty record. Fails on
// text that is not one JSON value, on a value that is not an object, and on a member of the wrong
// type (a number that is not an integer within the signed 64-bit range, or a non-text address).
common::Result<PeerRecord> decode_peer_record(std::string_view json);

// 32-bit FNV-1a over the parts in order, each trimmed of white space and lower-cased, with one
// more multiplication by the prime after each part (as if a zero byte followed it).
std::uint32_t bucket_hash(std::initializer_list<std::string_view> parts);

// Fills what is unset: the source (net_group_key of the address), the new bucket
// (bucket_hash(address, source, "new") & 0x3ff) and the tried bucket
// (bucket_hash(address, "tried") & 0xff). A bucket that comes out 0 stays unset.
void classify_buckets(PeerRecord& record);

}  // namespace tarvel::p2p
