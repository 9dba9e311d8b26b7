#include "tarvel/p2p/messages.h"

#include <algorithm>
#include <cassert>

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::p2p {
namespace {

using common::ByteReader;
using common::Bytes;
using common::ByteSpan;
using common::ByteWriter;
using common::Error;
using common::Result;
using wire::read_compact_size;
using wire::write_compact_size;

constexpr std::size_t kHashSize = 32;

template <std::size_t N>
void read_array(ByteReader& in, std::array<std::uint8_t, N>& out) {
  // Callers have checked that enough bytes remain.
  (void)in.read_into(out);
}

// The count of a list; its limit is checked before the caller reserves anything.
Result<std::uint64_t> read_count(ByteReader& in, std::uint64_t limit, std::string_view too_many) {
  auto n = read_compact_size(in);
  if (!n) return std::unexpected(n.error());
  if (*n > limit) return common::fail("{}", too_many);
  return *n;
}

// n fixed-size items must fit in what remains (n is within its limit, so n * N cannot overflow).
template <std::size_t N>
Result<std::vector<std::array<std::uint8_t, N>>> read_fixed_items(ByteReader& in, std::uint64_t n,
                                                                  std::string_view truncated) {
  if (in.remaining() / N < n) return common::fail("{}", truncated);
  std::vector<std::array<std::uint8_t, N>> items(n);
  for (auto& item : items) read_array(in, item);
  return items;
}

// The fixed part of N bytes that opens a block-scoped message, then the count of its list:
// `short_prefix` under N bytes, `too_many` above `limit`.
template <std::size_t N>
Result<std::pair<std::array<std::uint8_t, N>, std::uint64_t>> read_prefix_and_count(ByteReader& in, std::uint64_t limit,
                                                                                    std::string_view short_prefix,
                                                                                    std::string_view too_many) {
  std::pair<std::array<std::uint8_t, N>, std::uint64_t> read;
  if (!in.read_into(read.first)) return common::fail("{}", short_prefix);
  auto n = read_count(in, limit, too_many);
  if (!n) return std::unexpected(n.error());
  read.second = *n;
  return read;
}

// The fixed part, a count within `limit` and that many 32-byte ids, the whole run checked against
// the payload length before any id is copied; bytes after the ids are ignored.
template <std::size_t N>
Result<std::pair<std::array<std::uint8_t, N>, std::vector<Hash>>> decode_prefixed_ids(
    ByteSpan payload, std::uint64_t limit, std::string_view short_prefix, std::string_view too_many,
    std::string_view truncated) {
  ByteReader in(payload);
  auto head = read_prefix_and_count<N>(in, limit, short_prefix, too_many);
  if (!head) return std::unexpected(head.error());
  auto ids = read_fixed_items<kHashSize>(in, head->second, truncated);
  if (!ids) return std::unexpected(ids.error());
  return std::pair(head->first, std::move(*ids));
}

void write_hashes(ByteWriter& out, const std::vector<Hash>& hashes) {
  write_compact_size(out, hashes.size());
  for (const Hash& h : hashes) out.bytes(h);
}

const Error& blocktxn_too_large() {
  static const Error error("blocktxn tx too large");
  return error;
}
const Error& blocktxn_truncated() {
  static const Error error("blocktxn truncated");
  return error;
}

}  // namespace

// ---- inventories ----

Bytes encode_inv(const std::vector<InvVector>& items) {
  ByteWriter out(9 + items.size() * 36);
  write_compact_size(out, items.size());
  for (const InvVector& item : items) out.u32le(item.type).bytes(item.hash);
  return out.take();
}

Result<std::vector<InvVector>> decode_inv(ByteSpan payload) {
  ByteReader in(payload);
  auto n = read_count(in, kMaxInvItems, "too many inv vectors");
  if (!n) return std::unexpected(n.error());
  if (in.remaining() / 36 < *n) return common::fail("short inv");
  if (in.remaining() != *n * 36) return common::fail("trailing inv");
  std::vector<InvVector> items(*n);
  for (InvVector& item : items) {
    item.type = *in.u32le();
    read_array(in, item.hash);
  }
  return items;
}

// ---- headers and locators ----

Bytes encode_headers(const std::vector<Header80>& headers) {
  ByteWriter out(9 + headers.size() * pow::kHeaderSize);
  write_compact_size(out, headers.size());
  for (const Header80& header : headers) out.bytes(header);
  return out.take();
}

Result<std::vector<Header80>> decode_headers(ByteSpan payload) {
  ByteReader in(payload);
  auto n = read_count(in, kMaxHeaders, "too many headers");
  if (!n) return std::unexpected(n.error());
  auto headers = read_fixed_items<pow::kHeaderSize>(in, *n, "short headers");
  if (!headers) return headers;
  if (!in.empty()) return common::fail("trailing headers");
  return headers;
}

Bytes encode_get_headers(const std::vector<Hash>& locators, const Hash& stop) {
  ByteWriter out(9 + (locators.size() + 1) * kHashSize);
  write_hashes(out, locators);
  out.bytes(stop);
  return out.take();
}

Result<LocatorRequest> decode_get_headers(ByteSpan payload) {
  ByteReader in(payload);
  auto n = read_count(in, kMaxLocators, "too many locators");
  if (!n) return std::unexpected(n.error());
  auto locators = read_fixed_items<kHashSize>(in, *n, "short locator");
  if (!locators) return std::unexpected(locators.error());
  if (in.remaining() != kHashSize) return common::fail("bad stop hash");
  LocatorRequest request{std::move(*locators), {}};
  read_array(in, request.stop);
  return request;
}

// ---- transaction proofs, compact blocks, block transactions ----

Bytes encode_tx_proof(const Hash& block_hash, std::uint32_t position, const std::vector<Hash>& branch) {
  ByteWriter out(kHashSize + 4 + 9 + branch.size() * kHashSize);
  out.bytes(block_hash).u32le(position);
  write_hashes(out, branch);
  return out.take();
}

Bytes encode_cmpct_block(const Header80& header, const std::vector<Hash>& txids) {
  ByteWriter out(pow::kHeaderSize + 9 + txids.size() * kHashSize);
  out.bytes(header);
  write_hashes(out, txids);
  return out.take();
}

Result<CmpctBlock> decode_cmpct_block(ByteSpan payload) {
  auto decoded = decode_prefixed_ids<pow::kHeaderSize>(payload, kMaxCmpctTxids, "cmpctblock short",
                                                       "cmpctblock too many txids", "cmpctblock truncated");
  if (!decoded) return std::unexpected(decoded.error());
  return CmpctBlock{decoded->first, std::move(decoded->second)};
}

Bytes encode_get_block_txn(const Hash& block_hash, const std::vector<Hash>& txids) {
  ByteWriter out(kHashSize + 9 + txids.size() * kHashSize);
  out.bytes(block_hash);
  write_hashes(out, txids);
  return out.take();
}

Result<BlockTxnRequest> decode_get_block_txn(ByteSpan payload) {
  auto decoded = decode_prefixed_ids<kHashSize>(payload, kMaxGetBlockTxnIds, "getblocktxn short",
                                                "getblocktxn too many", "getblocktxn truncated");
  if (!decoded) return std::unexpected(decoded.error());
  return BlockTxnRequest{decoded->first, std::move(decoded->second)};
}

Bytes encode_block_txn(const Hash& block_hash, const std::vector<Bytes>& txs) {
  ByteWriter out(kHashSize + 9);
  out.bytes(block_hash);
  write_compact_size(out, txs.size());
  for (const Bytes& tx : txs) wire::write_var_bytes(out, tx);
  return out.take();
}

Result<BlockTxn> decode_block_txn(ByteSpan payload) {
  ByteReader in(payload);
  auto head = read_prefix_and_count<kHashSize>(in, kMaxBlockTxnEntries, "blocktxn short", "blocktxn too many");
  if (!head) return std::unexpected(head.error());
  BlockTxn answer{head->first, {}};
  // Every entry takes at least its one-byte length.
  answer.txs.reserve(std::min<std::uint64_t>(head->second, in.remaining()));
  for (std::uint64_t i = 0; i < head->second; ++i) {
    auto tx = wire::read_var_span(in, kMaxBlockTxnTxBytes, blocktxn_too_large(), blocktxn_truncated());
    if (!tx) return std::unexpected(tx.error());
    answer.txs.emplace_back(tx->begin(), tx->end());
  }
  return answer;
}

// ---- addresses ----

Bytes encode_addr(const std::vector<NetAddr>& addrs) {
  ByteWriter out(9 + addrs.size() * 19);
  write_compact_size(out, addrs.size());
  static constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const NetAddr& addr : addrs) {
    assert((addr.ip.size() == 4 || addr.ip.size() == 16) && "an address IP has 4 or 16 bytes");
    ByteSpan ip(addr.ip);
    if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kV4MappedPrefix)) ip = ip.subspan(12);
    out.u8(std::uint8_t(ip.size())).bytes(ip).u16le(addr.port);
  }
  return out.take();
}

Result<std::vector<NetAddr>> decode_addr(ByteSpan payload) {
  ByteReader in(payload);
  auto n = read_count(in, kMaxAddrs, "too many addrs");
  if (!n) return std::unexpected(n.error());
  std::vector<NetAddr> addrs;
  addrs.reserve(std::min<std::uint64_t>(*n, in.remaining() / 7));  // the shortest entry takes 7 bytes
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto length = in.u8();
    if (!length) return common::fail("short addr");
    if (*length != 4 && *length != 16) return common::fail("bad ip len");
    if (in.remaining() < std::size_t(*length) + 2) return common::fail("short addr");
    const ByteSpan ip = *in.bytes(*length);
    addrs.push_back({Bytes(ip.begin(), ip.end()), *in.u16le()});
  }
  if (!in.empty()) return common::fail("trailing addr");
  return addrs;
}

// ---- ring transactions and sidecars ----

Result<muroknative::MurokNativeTxV1> decode_murok_native_tx(ByteSpan payload) {
  auto parsed = muroknative::parse_murok_native_tx(payload);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->consumed < payload.size()) return common::fail("trailing muroknative tx bytes");
  return std::move(parsed->tx);
}

Bytes encode_murok_native_block_sidecar(const Hash& block_hash, const std::vector<muroknative::MurokNativeTxV1>& txs) {
  ByteWriter out(kHashSize + 9);
  out.bytes(block_hash);
  write_compact_size(out, txs.size());
  for (const auto& tx : txs) wire::write_var_bytes(out, muroknative::serialize_full(tx));
  return out.take();
}

Result<RingSidecar> decode_murok_native_block_sidecar(ByteSpan payload) {
  ByteReader in(payload);
  auto head = read_prefix_and_count<kHashSize>(in, kMaxSidecarTxs, "short ring sidecar", "too many ring sidecar txs");
  if (!head) return std::unexpected(head.error());
  RingSidecar sidecar{head->first, {}};
  for (std::uint64_t i = 0; i < head->second; ++i) {
    auto entry = wire::read_var_span(in, kMaxSidecarTxBytes, wire::varint_too_large_error(),
                                     wire::short_varbytes_error());
    if (!entry) return std::unexpected(entry.error());
    auto parsed = muroknative::parse_murok_native_tx(*entry);
    if (!parsed || parsed->consumed != entry->size()) return common::fail("bad ring sidecar tx");
    sidecar.txs.push_back(std::move(parsed->tx));
  }
  if (!in.empty()) return common::fail("trailing ring sidecar bytes");
  return sidecar;
}

}  // namespace tarvel::p2p
