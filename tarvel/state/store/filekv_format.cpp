/*
 * Turns the whole store map into one byte string and back. Encoding walks the map in key order,
 * and decoding accepts only that same ascending order, rebuilding the map entry by entry. Every
 * decode failure returns an error and drops the entries read so far.
 */
#include "tarvel/state/store/filekv_format.h"

#include <algorithm>
#include <array>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::store {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'t', 'v', 'l', 'f', 'k', 'v', '1', '\n'};

}  // namespace

common::Bytes encode_filekv(const KvMap& map) {
  // An upper bound: a CompactSize takes at most 9 bytes, so 9 covers the count and 18 the two
  // lengths of an entry. An empty map gives 17 here but encodes to 9 bytes.
  std::size_t size = kMagic.size() + 9;
  for (const auto& [key, value] : map) size += key.size() + value.size() + 18;
  // The max() is a no-op that spares GCC 12 a false -Wstringop-overflow on the first write.
  common::ByteWriter out(std::max(size, kMagic.size()));
  out.bytes(kMagic);
  wire::write_compact_size(out, map.size());
  for (const auto& [key, value] : map) {
    wire::write_var_bytes(out, key);
    wire::write_var_bytes(out, value);
  }
  return out.take();
}

common::Result<KvMap> decode_filekv(common::ByteSpan file) {
  KvMap map;
  if (file.empty()) return map;
  common::ByteReader in(file);
  auto magic = in.bytes(kMagic.size());
  if (!magic || !std::ranges::equal(*magic, kMagic)) return common::fail("filekv: bad magic");
  auto count = wire::read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  static const common::Error short_key("filekv: short key");
  static const common::Error short_value("filekv: short value");
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = wire::read_var_span(in, UINT64_MAX, short_key, short_key);
    if (!key) return std::unexpected(key.error());
    auto value = wire::read_var_span(in, UINT64_MAX, short_value, short_value);
    if (!value) return std::unexpected(value.error());
    // The last key in the map is the one read just before, so one strict comparison refuses both
    // duplicates and descending keys. It also makes the end hint below the right position.
    if (!map.empty() && !BytesLess{}(map.rbegin()->first, *key)) return common::fail("filekv: keys out of order");
    map.emplace_hint(map.end(), common::Bytes(key->begin(), key->end()), common::Bytes(value->begin(), value->end()));
  }
  if (!in.empty()) return common::fail("filekv: trailing bytes");
  return map;
}

}  // namespace tarvel::store
