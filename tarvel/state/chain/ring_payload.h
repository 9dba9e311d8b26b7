#pragma once
// A block's ring payload: the Murok-native transactions that travel beside the block rather than
// inside it, the coinbase mint first when there is one. The block's coinbase commits to the payload
// with "ringpayload:" and 64 hexadecimal digits of the double SHA-256 of the encoded payload, in the
// script of its first input, so a payload received apart from its block can be checked against it.
//
// Encoded payload: count (CompactSize, at most 10,000), then each transaction's full serialisation
// as CompactSize length (at most 16 MiB) and bytes.
//
// The codec and the commitment are pure. The storage functions are single store operations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {

using muroknative::MurokNativeTxV1;

inline constexpr std::uint64_t kMaxRingPayloadTxs = 10'000;
inline constexpr std::uint64_t kMaxRingPayloadTxBytes = 16'777'216;
inline constexpr std::string_view kRingPayloadTag = "ringpayload:";

common::Bytes encode_ring_block_payload(std::span<const MurokNativeTxV1> txs);

// Errors: the count reader's, "too many muroknative txs in payload", the element reader's ("short
// varint", "varint/varbytes too large", "short varbytes", ...), "bad muroknative tx in payload" (an
// element that is not exactly one transaction), "trailing ring payload bytes". Allocates nothing
// that the input's own length does not bound.
common::Result<std::vector<MurokNativeTxV1>> decode_ring_block_payload(common::ByteSpan raw);

// 64 lower-case hexadecimal digits of hash256d(raw), the digest bytes in their computed order.
std::string ring_payload_commitment_hex_from_raw(common::ByteSpan raw);
// The commitment of encode_ring_block_payload(txs), hashed without assembling the payload.
std::string ring_payload_commitment_hex(std::span<const MurokNativeTxV1> txs);

// The commitment a block carries: the first "ringpayload:" in the script of the first input of its
// first transaction, followed by at least 64 hexadecimal digits (either case), lower-cased. Later
// occurrences are not examined.
std::optional<std::string> extract_ring_payload_commitment_hex_from_block(const wire::BlockV1& block);

// Whether the transaction at `position` of a payload is the block's coinbase mint.
bool is_payload_coinbase_mint(std::size_t position, const MurokNativeTxV1& tx);

// Fee rate of a payload per 4096 units of virtual weight, the unit in which the memory pool orders
// transactions and the fee quote charges them: the fees of its transfers × 4096 / the sum of their
// virtual weights (mempool::virtual_weight at the default cost-to-weight), rounded down and capped
// at 2^63 − 1. The mint pays no fee and is left out, as is a transaction whose cost cannot be
// computed; 0 when nothing is left.
std::uint64_t ring_payload_fee_rate(std::span<const MurokNativeTxV1> txs);

// ---- storage ----

// Puts the encoded payload under "b2:ringblk:" + hash; an empty list deletes the record instead.
common::Status store_murok_native_block_payload(store::DB& db, std::span<const MurokNativeTxV1> txs,
                                                const Hash& block_hash);
// The stored bytes, or nullopt when there is no record or it is empty.
common::Result<std::optional<common::Bytes>> load_murok_native_block_payload_raw(const store::DB& db,
                                                                                  const Hash& block_hash);
// The raw load, decoded (decode_ring_block_payload's errors).
common::Result<std::optional<std::vector<MurokNativeTxV1>>> load_murok_native_block_payload(const store::DB& db,
                                                                                            const Hash& block_hash);
// Whether "b2:ringapplied:" + hash holds a non-empty value.
common::Result<bool> murok_native_block_payload_applied(const store::DB& db, const Hash& block_hash);

}  // namespace tarvel::chain
