/*
 * Converts block index records to and from their stored bytes, and computes a block's cumulative
 * work and fee rate. encode_bi and decode_bi use the same fixed offsets, so they must change
 * together, and a change makes records already stored unreadable. cum_work_from_prev loads the
 * parent through decode_bi and adds the work of the new bits to its total.
 */
#include "tarvel/state/chain/block_index.h"

#include <algorithm>

#include "tarvel/protocol/pow/target.h"
#include "tarvel/state/chain/cum_work.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

std::array<std::uint8_t, kBlockIndexRecordSize> encode_bi(const BlockIndex& record) {
  std::array<std::uint8_t, kBlockIndexRecordSize> out{};
  std::copy(record.prev.begin(), record.prev.end(), out.begin());
  common::store_le64(out.data() + 32, std::uint64_t(record.height));
  common::store_le32(out.data() + 40, record.bits);
  common::store_le32(out.data() + 44, record.time);
  std::copy(record.cum_work.begin(), record.cum_work.end(), out.begin() + 48);
  return out;
}

common::Result<BlockIndex> decode_bi(common::ByteSpan bytes, const Hash& hash) {
  if (bytes.size() != kBlockIndexRecordSize) return common::fail("bad bi length");
  BlockIndex record;
  record.hash = hash;
  std::copy_n(bytes.begin(), 32, record.prev.begin());
  record.height = std::int64_t(common::load_le64(bytes.data() + 32));
  record.bits = common::load_le32(bytes.data() + 40);
  record.time = common::load_le32(bytes.data() + 44);
  std::copy_n(bytes.begin() + 48, 32, record.cum_work.begin());
  return record;
}

common::Result<CumWork> cum_work_from_prev(const store::DB& db, std::uint32_t bits, const Hash& prev) {
  if (prev == Hash{}) return cum_work_bytes(pow::work_from_bits(bits));
  auto stored = db.get(dbkeys::block_index(prev));
  if (!stored) return std::unexpected(stored.error());
  // The outer result was a store failure; an empty inner one means the read worked but the parent
  // has no record.
  if (!*stored) return common::fail("missing prev bi");
  auto parent = decode_bi(**stored, prev);
  if (!parent) return std::unexpected(parent.error());
  return cum_work_bytes(pow::cum_work_add(cum_work_value(parent->cum_work), bits));
}

std::int64_t block_fee_rate(std::int64_t fees, std::uint32_t weight) {
  // Adding 3 rounds up: weight 5 gives 8 / 4 = 2. Widening first keeps a weight near 2^32 from
  // wrapping.
  std::int64_t vsize = (std::int64_t(weight) + 3) / 4;
  if (vsize == 0) vsize = 1;
  // Multiplying first keeps the precision: 7 * 1024 / 1001 is 7, while 7 / 1001 would already be
  // 0.
  return fees * 1024 / vsize;
}

}  // namespace tarvel::chain
