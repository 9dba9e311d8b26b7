#pragma once
// The transparent transaction TxV1: the classic input/output layout with an optional segregated
// witness and a per-input witness extension (a stream of type-length-value records).
//
// Layout (integers little-endian): version i32; [marker 0x00, flag 0x01 in witness form];
// varint input count; per input: previous hash 32, index u32, varbytes script_sig, sequence u32;
// varint output count; per output: value i64, varbytes script_pub_key; [witness form: per input a
// varint item count, the items as varbytes, then the extension as varbytes]; lock time u32.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::wire {

// Parser limits; every comparison is on the unsigned varint value.
inline constexpr std::uint64_t kMaxTxIns = 5000;
inline constexpr std::uint64_t kMaxTxOuts = 5000;
inline constexpr std::uint64_t kMaxScriptBytes = 10'000;
inline constexpr std::uint64_t kMaxWitnessItems = 1000;
inline constexpr std::uint64_t kMaxWitnessItemBytes = 10'000;
inline constexpr std::uint64_t kMaxWitnessExtBytes = 256'000;  // the parser's bound; consensus is tighter
inline constexpr std::size_t kMinTxBytes = 10;

struct OutPoint {
  hash::Hash hash{};  // transaction id, stored order
  std::uint32_t index = 0;
  bool operator==(const OutPoint&) const = default;
};

struct TxIn {
  OutPoint previous_out_point;
  common::Bytes script_sig;
  std::uint32_t sequence = 0;
  std::vector<common::Bytes> witness;
  common::Bytes witness_ext;
  bool operator==(const TxIn&) const = default;
};

struct TxOut {
  std::int64_t value = 0;  // base units
  common::Bytes script_pub_key;
  bool operator==(const TxOut&) const = default;
};

struct TxV1 {
  std::int32_t version = 0;
  std::vector<TxIn> tx_in;
  std::vector<TxOut> tx_out;
  std::uint32_t lock_time = 0;

  // The witness form when `with_witness` is set and has_witness() holds; otherwise the legacy form.
  common::Bytes serialize(bool with_witness) const;
  void serialize_into(common::ByteWriter& out, bool with_witness) const;
  // Length of serialize(with_witness), computed without serializing.
  std::size_t serialized_size(bool with_witness) const;
  // hash256d of the legacy form (no domain prefix).
  hash::Hash txid() const;
  // 3 x legacy length + witness-form length.
  std::uint32_t weight() const;
  // Any input with a witness item or a non-empty extension.
  bool has_witness() const;
  // Exactly one input, spending the null outpoint (zero hash, index 0xFFFFFFFF).
  bool is_coinbase() const;

  bool operator==(const TxV1&) const = default;
};

struct ParsedTx {
  TxV1 tx;
  std::size_t used = 0;  // bytes of the input the transaction occupies
};

// Reads one transaction from the front of `bytes`; bytes after it are left to the caller. Errors
// (first wins): "short tx", varint errors, "too many txins", "short txin", "scriptsig too large",
// "short scriptsig", "short sequence", "too many txouts", "short txout", "scriptpubkey too large",
// "short scriptpubkey", "too many witness items", "witness item too large", "short witness item",
// "witness ext too large", "short witness ext", "short locktime". Room reserved for declared counts
// is capped by what the remaining bytes can hold.
common::Result<ParsedTx> parse_tx_v1(common::ByteSpan bytes);

}  // namespace tarvel::wire
