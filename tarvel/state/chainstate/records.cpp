/*
 * Converts outputs, their metadata and undo records to and from the byte strings kept in the
 * store. Each encoder writes fields in a fixed order and its decoder reads them back in the same
 * order, refusing input that is short or has bytes left over. Undo lists share one count reader
 * that checks a count against both a cap and the bytes present before any list is sized from it.
 */
#include "tarvel/state/chainstate/records.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::chainstate {

namespace {

// Reads one list count and checks that `entry_size` bytes per entry remain.
common::Result<std::uint64_t> read_list_count(common::ByteReader& in, std::size_t entry_size,
                                              std::string_view short_text) {
  auto count = wire::read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  // The cap comes before the multiplication below and keeps it from overflowing: 1,048,576 entries
  // of 32 bytes is 2^25.
  if (*count > kMaxUndoListEntries) return common::fail("undo too large");
  if (*count * entry_size > in.remaining()) return common::fail("{}", short_text);
  return *count;
}

}  // namespace

common::Bytes encode_gidx(std::uint64_t gidx) {
  common::ByteWriter w(8);
  w.u64be(gidx);
  return w.take();
}

common::Bytes encode_native_output(const TxOutMurokNative& out) {
  common::ByteWriter w(64 + wire::compact_size_length(out.ecdh_info.size()) + out.ecdh_info.size());
  w.bytes(out.one_time_pub).bytes(out.commitment);
  wire::write_var_bytes(w, out.ecdh_info);
  return w.take();
}

common::Result<TxOutMurokNative> decode_native_output(common::ByteSpan bytes) {
  // Covers both 32-byte keys, which is why the results of the two reads below can be ignored.
  if (bytes.size() < 64) return common::fail("short output");
  TxOutMurokNative out;
  common::ByteReader in(bytes);
  (void)in.read_into(out.one_time_pub);
  (void)in.read_into(out.commitment);
  auto note = wire::read_var_bytes(in, kMaxStoredNoteBytes);
  if (!note) return std::unexpected(note.error());
  // Leftover bytes are refused so that a stored output has no second form with padding after the
  // note.
  if (!in.empty()) return common::fail("trailing output bytes");
  out.ecdh_info = std::move(*note);
  return out;
}

common::Bytes encode_out_meta(const OutMeta& meta) {
  common::ByteWriter w(kOutMetaSize);
  // 4 + 32 + 2 + 1 bytes give the 39 of kOutMetaSize; the decoder's offsets 4, 36 and 38 follow
  // from this order.
  w.u32le(meta.height).bytes(meta.txid).u16le(meta.vout).u8(meta.spent ? 1 : 0);
  return w.take();
}

common::Result<OutMeta> decode_out_meta(common::ByteSpan bytes) {
  if (bytes.size() != kOutMetaSize) return common::fail("bad outmeta size");
  OutMeta meta;
  meta.height = common::load_le32(bytes.data());
  std::copy_n(bytes.data() + 4, meta.txid.size(), meta.txid.begin());
  meta.vout = common::load_le16(bytes.data() + 36);
  meta.spent = bytes[38] == 1;
  return meta;
}

common::Bytes encode_undo_v21(const NativeUndoRecord& record) {
  // An upper bound on the size: 9 bytes for version and count, up to 9 for each of the three list
  // counts, then 8, 32 and 9 bytes per entry.
  common::ByteWriter w(9 + 27 + record.created.size() * 8 + record.key_images.size() * 32 +
                       record.spent_deltas.size() * 9);
  w.u8(kNativeUndoVersion).u64be(record.out_count_before);
  wire::write_compact_size(w, record.created.size());
  for (std::uint64_t gidx : record.created) w.u64be(gidx);
  wire::write_compact_size(w, record.key_images.size());
  for (const Hash32& key_image : record.key_images) w.bytes(key_image);
  wire::write_compact_size(w, record.spent_deltas.size());
  for (const SpentDelta& delta : record.spent_deltas) w.u64be(delta.gidx).u8(delta.prev_spent ? 1 : 0);
  return w.take();
}

common::Result<NativeUndoRecord> decode_undo_v21(common::ByteSpan bytes) {
  if (bytes.size() < 9) return common::fail("short undo");
  if (bytes[0] != kNativeUndoVersion) return common::fail("bad undo version");
  common::ByteReader in(bytes.subspan(1));
  NativeUndoRecord record;
  // The size check above leaves at least eight bytes after the version, so this read has its
  // input.
  record.out_count_before = *in.u64be();

  auto created = read_list_count(in, 8, "short undo created");
  if (!created) return std::unexpected(created.error());
  record.created.reserve(*created);
  // read_list_count has already confirmed eight bytes per entry, so the dereference inside the
  // loop does not meet a failed read. The other two lists rely on the same check.
  for (std::uint64_t i = 0; i < *created; ++i) record.created.push_back(*in.u64be());

  auto key_images = read_list_count(in, 32, "short undo ki");
  if (!key_images) return std::unexpected(key_images.error());
  record.key_images.resize(*key_images);
  for (Hash32& key_image : record.key_images) (void)in.read_into(key_image);

  auto spent = read_list_count(in, 9, "short undo spent");
  if (!spent) return std::unexpected(spent.error());
  record.spent_deltas.reserve(*spent);
  for (std::uint64_t i = 0; i < *spent; ++i) {
    // Read into a local first, so the gidx is plainly consumed before the flag byte that follows
    // it.
    const std::uint64_t gidx = *in.u64be();
    record.spent_deltas.push_back({gidx, *in.u8() == 1});
  }
  if (!in.empty()) return common::fail("trailing undo bytes");
  return record;
}

}  // namespace tarvel::chainstate
