/*
 * Encodes, hashes, decodes, prices and stores the list of native transactions that accompanies a
 * block. Encoding and hashing share one span generator, so the commitment is taken over the same
 * bytes that are stored, without building them in memory first. Decoding reverses that layout and
 * accepts nothing left over. The storage functions key their records by block hash and do not
 * compare a payload with the commitment in the block; a caller that needs the match must make it.
 */
#include "tarvel/state/chain/ring_payload.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>

#include "common/hex.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/tx_cost.h"

namespace tarvel::chain {

namespace {

// The encoded payload handed to `sink` in consecutive spans: the count, then each transaction's
// length and full form, its artifact (megabytes) where the transaction holds it.
void for_each_payload_span(std::span<const MurokNativeTxV1> txs, const std::function<void(common::ByteSpan)>& sink) {
  common::ByteWriter count;
  wire::write_compact_size(count, txs.size());
  sink(count.view());
  for (const MurokNativeTxV1& tx : txs) {
    common::ByteWriter length;
    // The length goes out before the body, so it must equal the total size of the spans sent next;
    // otherwise the decoder would cut the element in the wrong place.
    wire::write_compact_size(length, muroknative::serialized_full_length(tx));
    sink(length.view());
    muroknative::for_each_full_form_span(tx, sink);
  }
}

}  // namespace

common::Bytes encode_ring_block_payload(std::span<const MurokNativeTxV1> txs) {
  common::ByteWriter out;
  for_each_payload_span(txs, [&](common::ByteSpan span) { out.bytes(span); });
  return out.take();
}

common::Result<std::vector<MurokNativeTxV1>> decode_ring_block_payload(common::ByteSpan raw) {
  common::ByteReader in(raw);
  auto count = wire::read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxRingPayloadTxs) return common::fail("too many muroknative txs in payload");
  // Nothing is reserved from the declared count. A payload that claims 10,000 transactions and
  // holds none fails on its first element with an empty vector.
  std::vector<MurokNativeTxV1> txs;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto element = wire::read_var_span(in, kMaxRingPayloadTxBytes, wire::kVarintTooLargeError, wire::kShortVarbytesError);
    if (!element) return std::unexpected(element.error());
    auto parsed = muroknative::parse_murok_native_tx(*element);
    // The length prefix and the parser must agree on where the transaction ends, so spare bytes
    // inside an element are refused just like a parse failure.
    if (!parsed || parsed->consumed != element->size()) return common::fail("bad muroknative tx in payload");
    txs.push_back(std::move(parsed->tx));
  }
  if (!in.empty()) return common::fail("trailing ring payload bytes");
  return txs;
}

std::string ring_payload_commitment_hex_from_raw(common::ByteSpan raw) { return common::to_hex(hash::hash256d(raw)); }

std::string ring_payload_commitment_hex(std::span<const MurokNativeTxV1> txs) {
  hash::Hash256dWriter hash;
  for_each_payload_span(txs, [&](common::ByteSpan span) { hash.update(span); });
  return common::to_hex(hash.finish());
}

std::optional<std::string> extract_ring_payload_commitment_hex_from_block(const wire::BlockV1& block) {
  // Guards the two index operations below against a block without transactions or a first
  // transaction without inputs.
  if (block.txs.empty() || block.txs[0].tx_in.empty()) return std::nullopt;
  const common::Bytes& script = block.txs[0].tx_in[0].script_sig;
  const std::string_view text(reinterpret_cast<const char*>(script.data()), script.size());
  const std::size_t at = text.find(kRingPayloadTag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(at + kRingPayloadTag.size());
  if (digits.size() < 64) return std::nullopt;
  std::string commitment(digits.substr(0, 64));
  for (char& c : commitment) {
    // The cast matters because script bytes are arbitrary: where char is signed, a byte of 0x80 or
    // more would be negative, which isxdigit does not allow.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return commitment;
}

bool is_payload_coinbase_mint(std::size_t position, const MurokNativeTxV1& tx) {
  return position == 0 && tx.version == 3 && tx.vin.empty();
}

std::uint64_t ring_payload_fee_rate(std::span<const MurokNativeTxV1> txs) {
  using u128 = unsigned __int128;
  // 64 bits would not do: a fee of 2^62 times 4096 is 2^74.
  u128 fees = 0;
  u128 vweight = 0;
  for (std::size_t position = 0; position < txs.size(); ++position) {
    const MurokNativeTxV1& tx = txs[position];
    if (is_payload_coinbase_mint(position, tx)) continue;
    auto cost = mempool::compute_tx_cost(&tx, &murokconsensus::cost_model());
    // Skipped before either sum changes, so a transaction without a cost adds neither its fee nor
    // its weight to the rate.
    if (!cost) continue;
    fees += tx.fee;
    vweight += mempool::virtual_weight(cost->total, mempool::kDefaultCostToWeight, muroknative::weight(&tx));
  }
  if (vweight == 0) return 0;
  // Multiplying first keeps the precision: a fee of 1000 over a weight of 4801 gives 4,096,000 /
  // 4801 = 853, while dividing first would give 0.
  const u128 rate = fees * 4096 / vweight;
  constexpr std::uint64_t kMaxRate = std::numeric_limits<std::int64_t>::max();
  return rate > kMaxRate ? kMaxRate : static_cast<std::uint64_t>(rate);
}

common::Status store_murok_native_block_payload(store::DB& db, std::span<const MurokNativeTxV1> txs,
                                                const Hash& block_hash) {
  // An encoded empty list would be the single byte 0x00, which loads as a payload with no
  // transactions. Deleting makes the load report no payload instead, and clears an earlier record.
  if (txs.empty()) return db.del(dbkeys::ring_block(block_hash));
  return db.put(dbkeys::ring_block(block_hash), encode_ring_block_payload(txs));
}

common::Result<std::optional<common::Bytes>> load_murok_native_block_payload_raw(const store::DB& db,
                                                                                  const Hash& block_hash) {
  auto stored = db.get(dbkeys::ring_block(block_hash));
  if (!stored) return std::unexpected(stored.error());
  // A store failure has already returned as an error, so nullopt means that the store answered and
  // there is nothing to decode.
  if (!*stored || (*stored)->empty()) return std::nullopt;
  return std::move(*stored);
}

common::Result<std::optional<std::vector<MurokNativeTxV1>>> load_murok_native_block_payload(const store::DB& db,
                                                                                            const Hash& block_hash) {
  auto raw = load_murok_native_block_payload_raw(db, block_hash);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  auto txs = decode_ring_block_payload(**raw);
  if (!txs) return std::unexpected(txs.error());
  // Callers see three outcomes: an error for a failed read or a corrupt record, nullopt for no
  // payload, and otherwise the decoded list.
  return std::move(*txs);
}

common::Result<bool> murok_native_block_payload_applied(const store::DB& db, const Hash& block_hash) {
  auto flag = db.get(dbkeys::ring_applied(block_hash));
  if (!flag) return std::unexpected(flag.error());
  // Only the presence of bytes counts; a stored 0x00 also reads as applied.
  return *flag && !(*flag)->empty();
}

}  // namespace tarvel::chain
