#pragma once
// Encoders and decoders of the peer message payloads that have a layout of their own. Counts are
// canonical CompactSize (a longer form is refused); hashes are 32 raw bytes in stored order.
//
//   "inv", "getdata"         n <= 50,000, then n x (type u32, hash 32)                      exact
//   "headers"                n <= 2,000, then n x 80-byte header                           exact
//   "getheaders","getblocks" n <= 64, then n x 32-byte locator, then the 32-byte stop hash exact
//   "txproof"                block hash 32, position u32, n, n x 32-byte branch hash
//   "cmpctblock"             80-byte header, n <= 1,000,000, n x 32-byte txid    trailing ignored
//   "getblocktxn"            block hash 32, n <= 1,000,000, n x 32-byte txid     trailing ignored
//   "blocktxn"               block hash 32, n <= 200,000, n x var-bytes (<= 20,000,000)
//                                                                                trailing ignored
//   "addr"                   n <= 2,000, then n x (length byte 4|16, IP, port u16)        exact
//   "txmuroknativ"           one ring transaction in its full form                       exact
//   "blockmurokna"           block hash 32, n <= 10,000, n x var-bytes (<= 16,777,216) of one
//                            ring transaction each                                        exact
//
// Decoders are all-or-nothing: on error they return no items. A count is compared with its limit
// before anything is reserved, and room is reserved only for as many items as the remaining bytes
// can hold, so a hostile count cannot drive an allocation. Every error text is exact; the
// CompactSize reader's and the ring transaction parser's errors pass through unchanged.

#include <array>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/protocol/pow/header.h"

namespace tarvel::p2p {

using hash::Hash;
using Header80 = std::array<std::uint8_t, pow::kHeaderSize>;

inline constexpr std::uint64_t kMaxInvItems = 50'000;
inline constexpr std::uint64_t kMaxHeaders = 2'000;
inline constexpr std::uint64_t kMaxLocators = 64;
inline constexpr std::uint64_t kMaxCmpctTxids = 1'000'000;
inline constexpr std::uint64_t kMaxGetBlockTxnIds = 1'000'000;
inline constexpr std::uint64_t kMaxBlockTxnEntries = 200'000;
inline constexpr std::uint64_t kMaxBlockTxnTxBytes = 20'000'000;
inline constexpr std::uint64_t kMaxAddrs = 2'000;
inline constexpr std::uint64_t kMaxSidecarTxs = 10'000;
inline constexpr std::uint64_t kMaxSidecarTxBytes = 16'777'216;

// Inventory types in use; the decoder accepts any value.
inline constexpr std::uint32_t kInvTx = 1;
inline constexpr std::uint32_t kInvBlock = 2;
inline constexpr std::uint32_t kInvCmpctBlock = 3;

struct InvVector {
  std::uint32_t type = 0;
  Hash hash{};
  bool operator==(const InvVector&) const = default;
};

struct NetAddr {
  common::Bytes ip;  // 4 or 16 bytes
  std::uint16_t port = 0;
  bool operator==(const NetAddr&) const = default;
};

common::Bytes encode_inv(const std::vector<InvVector>& items);
// "too many inv vectors", "short inv", "trailing inv".
common::Result<std::vector<InvVector>> decode_inv(common::ByteSpan payload);

common::Bytes encode_headers(const std::vector<Header80>& headers);
// "too many headers", "short headers", "trailing headers".
common::Result<std::vector<Header80>> decode_headers(common::ByteSpan payload);

struct LocatorRequest {
  std::vector<Hash> locators;
  Hash stop{};  // all zero on every request this node sends
  bool operator==(const LocatorRequest&) const = default;
};
common::Bytes encode_get_headers(const std::vector<Hash>& locators, const Hash& stop);
// "too many locators", "short locator", "bad stop hash" (other than exactly 32 bytes after them).
common::Result<LocatorRequest> decode_get_headers(common::ByteSpan payload);

// Block hash, the transaction's position in the block, and its Merkle branch.
common::Bytes encode_tx_proof(const Hash& block_hash, std::uint32_t position, const std::vector<Hash>& branch);

struct CmpctBlock {
  Header80 header{};
  std::vector<Hash> txids;
  bool operator==(const CmpctBlock&) const = default;
};
common::Bytes encode_cmpct_block(const Header80& header, const std::vector<Hash>& txids);
// "cmpctblock short" (under 80 bytes), "cmpctblock too many txids", "cmpctblock truncated".
common::Result<CmpctBlock> decode_cmpct_block(common::ByteSpan payload);

struct BlockTxnRequest {
  Hash block_hash{};
  std::vector<Hash> txids;
  bool operator==(const BlockTxnRequest&) const = default;
};
common::Bytes encode_get_block_txn(const Hash& block_hash, const std::vector<Hash>& txids);
// "getblocktxn short" (under 32 bytes), "getblocktxn too many", "getblocktxn truncated".
common::Result<BlockTxnRequest> decode_get_block_txn(common::ByteSpan payload);

struct BlockTxn {
  Hash block_hash{};
  std::vector<common::Bytes> txs;  // serialised transactions
  bool operator==(const BlockTxn&) const = default;
};
common::Bytes encode_block_txn(const Hash& block_hash, const std::vector<common::Bytes>& txs);
// "blocktxn short" (under 32 bytes), "blocktxn too many", "blocktxn tx too large",
// "blocktxn truncated".
common::Result<BlockTxn> decode_block_txn(common::ByteSpan payload);

// An IPv4 or IPv4-mapped IP is written in the 4-byte form, any other 16-byte IP as it is.
// REQUIRES: every IP is 4 or 16 bytes.
common::Bytes encode_addr(const std::vector<NetAddr>& addrs);
// "too many addrs", "short addr", "bad ip len" (a length byte other than 4 or 16), "trailing addr".
// Each IP has the length its entry states.
common::Result<std::vector<NetAddr>> decode_addr(common::ByteSpan payload);

// One ring transaction that fills the payload exactly: the parser's errors, or "trailing
// muroknative tx bytes".
common::Result<muroknative::MurokNativeTxV1> decode_murok_native_tx(common::ByteSpan payload);

struct RingSidecar {
  Hash block_hash{};
  std::vector<muroknative::MurokNativeTxV1> txs;
  bool operator==(const RingSidecar&) const = default;
};
common::Bytes encode_murok_native_block_sidecar(const Hash& block_hash,
                                                const std::vector<muroknative::MurokNativeTxV1>& txs);
// "short ring sidecar" (under 32 bytes), "too many ring sidecar txs" (before any entry is read), the
// var-bytes errors of an entry, "bad ring sidecar tx" (an entry that does not parse or is not used
// up by its transaction), "trailing ring sidecar bytes".
common::Result<RingSidecar> decode_murok_native_block_sidecar(common::ByteSpan payload);

}  // namespace tarvel::p2p
