#pragma once
// Records of the UTXO set and their stored forms (integers little-endian).
//
// Entry (value of "b2:utxo:" keys):
//   value i64 ‖ script as varbytes ‖ height i64 ‖ coinbase flag u8 (1 for an output of a block's
//   first transaction, else 0)
// Undo record (value of "b2:ud:" keys): the outputs a block spent, in spending order:
//   count varint ‖ per item: txid 32 ‖ vout u32 ‖ encoded entry as varbytes

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::utxo {

struct Entry {
  wire::TxOut out;
  std::int64_t height = 0;  // of the block that created the output
  bool coinbase = false;
  bool operator==(const Entry&) const = default;
};

struct UndoItem {
  hash::Hash txid{};
  std::uint32_t vout = 0;
  Entry entry;  // as it was before the block spent it
  bool operator==(const UndoItem&) const = default;
};

common::Bytes encode_entry(const Entry& entry);

// Reads stored bytes. Errors: "short utxo entry" (under 17 bytes), the varint reader's errors for
// the script length, "short script", "short meta" (under 9 bytes after the script). Bytes after
// the flag are ignored; only a flag byte of 1 means coinbase.
common::Result<Entry> decode_entry(common::ByteSpan bytes);

common::Bytes encode_undo(std::span<const UndoItem> items);

// Reads stored bytes; items come back in stored order. Errors: the varint reader's, "short undo
// item" (under 36 bytes left for an item), "short undo entry", decode_entry's, "trailing undo
// bytes". Allocates only for items actually present, whatever the count says.
common::Result<std::vector<UndoItem>> decode_undo(common::ByteSpan bytes);

}  // namespace tarvel::utxo
