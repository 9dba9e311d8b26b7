/*
 * Reads and writes the record stream of a witness extension. Both readers hold the extension's
 * length against the caller's limit, then walk it with the same cursor, taking type and value in
 * turn until no bytes remain, so they report stream errors alike. One copies the values out; the
 * other returns the types and adds rules on record count, repeats and ring contents. The first
 * failure ends the walk and discards what was gathered.
 */
#include "tarvel/protocol/wire/tlv.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/protocol/wire/ring_witness.h"

namespace tarvel::wire {

using common::ByteReader;
using common::ByteSpan;
using common::Error;

namespace {

// Walks the record stream. Each record is read in two steps, type then value, so callers can
// check the type before the length is looked at.
class TlvStream {
 public:
  explicit TlvStream(ByteSpan ext) : in_(ext) {}

  bool done() const { return in_.empty(); }

  common::Result<std::uint16_t> type() {
    auto type = in_.u16le();
    if (!type) return common::fail("short tlv type");
    return type;
  }

  // The length is compared unsigned with what remains, so no length can move the cursor backwards.
  common::Result<ByteSpan> value() {
    // No 64-bit length exceeds UINT64_MAX, so the too-large case cannot arise and one error fills
    // both slots.
    static const Error short_value("short tlv value");
    return read_var_span(in_, UINT64_MAX, short_value, short_value);
  }

 private:
  ByteReader in_;
};

common::Status check_size(ByteSpan ext, std::int64_t size_limit) {
  // Without the test for a positive limit, 0 would reject every non-empty extension instead of
  // meaning no limit.
  if (size_limit > 0 && std::uint64_t(size_limit) < ext.size()) return common::fail(kTlvTooLargeError);
  return {};
}

}  // namespace

common::Result<std::vector<TLV>> decode_tlvs(ByteSpan ext, std::int64_t size_limit) {
  if (auto size = check_size(ext, size_limit); !size) return std::unexpected(size.error());
  std::vector<TLV> records;
  TlvStream stream(ext);
  while (!stream.done()) {
    auto type = stream.type();
    if (!type) return std::unexpected(type.error());
    auto value = stream.value();
    if (!value) return std::unexpected(value.error());
    records.push_back(TLV{*type, common::Bytes(value->begin(), value->end())});
  }
  return records;
}

common::Result<std::vector<std::uint16_t>> cheap_check_tlv_types(ByteSpan ext, std::int64_t size_limit,
                                                                 int record_limit) {
  if (auto size = check_size(ext, size_limit); !size) return std::unexpected(size.error());
  const std::size_t limit = std::size_t(record_limit > 0 ? record_limit : kDefaultTlvRecordLimit);
  std::vector<std::uint16_t> types;
  types.reserve(8);
  TlvStream stream(ext);
  while (!stream.done()) {
    // Tested before the next record is read: with a limit of 2, a third record fails here even if
    // its own bytes are malformed.
    if (types.size() >= limit) return common::fail("too many tlvs");
    auto type = stream.type();
    if (!type) return std::unexpected(type.error());
    if (std::find(types.begin(), types.end(), *type) != types.end()) return common::fail("duplicate tlv type");
    auto value = stream.value();
    if (!value) return std::unexpected(value.error());
    if (*type == kTlvHybridRing) {
      if (auto ring = cheap_check_hybrid_ring(*value); !ring) return std::unexpected(ring.error());
    }
    types.push_back(*type);
  }
  return types;
}

void write_tlv(common::ByteWriter& out, std::uint16_t type, ByteSpan value) {
  out.u16le(type);
  write_var_bytes(out, value);
}

}  // namespace tarvel::wire
