/*
 * Turns unspent outputs and the undo records of a block into stored bytes and back. The undo form
 * nests the entry form: encode_undo puts entry_size in front of what write_entry emits, and
 * decode_undo hands that slice to decode_entry. The size arithmetic and the writer therefore have
 * to change together. The decoders check the remaining length before they dereference fixed-width
 * reads.
 */
#include "tarvel/state/utxo/entry.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::utxo {

namespace {

constexpr std::size_t kMinEntryBytes = 17;    // value, a one-byte length, height, flag
constexpr std::size_t kMetaBytes = 9;         // height and flag
constexpr std::size_t kUndoItemHeadBytes = 36;  // txid and vout

void write_entry(common::ByteWriter& out, const Entry& entry) {
  out.u64le(std::uint64_t(entry.out.value));
  wire::write_var_bytes(out, entry.out.script_pub_key);
  out.u64le(std::uint64_t(entry.height)).u8(entry.coinbase ? 1 : 0);
}

// Must equal the byte count of write_entry, since encode_undo stores it as the entry's length
// prefix. A 2-byte script gives 8 + 1 + 2 + 9 = 20.
std::size_t entry_size(const Entry& entry) {
  const std::size_t script = entry.out.script_pub_key.size();
  return 8 + wire::compact_size_length(script) + script + kMetaBytes;
}

}  // namespace

common::Bytes encode_entry(const Entry& entry) {
  common::ByteWriter out(entry_size(entry));
  write_entry(out, entry);
  return out.take();
}

common::Result<Entry> decode_entry(common::ByteSpan bytes) {
  if (bytes.size() < kMinEntryBytes) return common::fail("short utxo entry");
  common::ByteReader in(bytes);
  Entry entry;
  entry.out.value = std::int64_t(*in.u64le());
  static const common::Error short_script("short script");
  auto script = wire::read_var_span(in, UINT64_MAX, short_script, short_script);
  if (!script) return std::unexpected(script.error());
  // Covers both the height and the flag, so the two dereferences below have their 9 bytes.
  if (in.remaining() < kMetaBytes) return common::fail("short meta");
  entry.out.script_pub_key.assign(script->begin(), script->end());
  entry.height = std::int64_t(*in.u64le());
  entry.coinbase = *in.u8() == 1;
  return entry;
}

common::Bytes encode_undo(std::span<const UndoItem> items) {
  // Nine bytes is the longest compact size, so this is an upper bound, not the exact length.
  std::size_t size = 9;
  for (const UndoItem& item : items) size += kUndoItemHeadBytes + 9 + entry_size(item.entry);
  common::ByteWriter out(size);
  wire::write_compact_size(out, items.size());
  for (const UndoItem& item : items) {
    out.bytes(item.txid).u32le(item.vout);
    wire::write_compact_size(out, entry_size(item.entry));
    write_entry(out, item.entry);
  }
  return out.take();
}

common::Result<std::vector<UndoItem>> decode_undo(common::ByteSpan bytes) {
  common::ByteReader in(bytes);
  auto count = wire::read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  std::vector<UndoItem> items;
  // The count is unverified input, so the reservation is capped by what the remaining bytes could
  // hold at 54 per item: 108 bytes left reserve at most 2.
  items.reserve(std::min<std::uint64_t>(*count, in.remaining() / (kUndoItemHeadBytes + 1 + kMinEntryBytes)));
  static const common::Error short_entry("short undo entry");
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (in.remaining() < kUndoItemHeadBytes) return common::fail("short undo item");
    UndoItem item;
    (void)in.read_into(item.txid);
    item.vout = *in.u32le();
    auto encoded = wire::read_var_span(in, UINT64_MAX, short_entry, short_entry);
    if (!encoded) return std::unexpected(encoded.error());
    auto entry = decode_entry(*encoded);
    if (!entry) return std::unexpected(entry.error());
    item.entry = std::move(*entry);
    items.push_back(std::move(item));
  }
  if (!in.empty()) return common::fail("trailing undo bytes");
  return items;
}

}  // namespace tarvel::utxo
