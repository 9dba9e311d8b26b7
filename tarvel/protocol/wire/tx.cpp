/*
 * Writes, measures and parses the transparent transaction, and derives its id and weight from the
 * written forms. serialized_size and serialize_into go through the same fields in the same order
 * and must change together, since one predicts the length of what the other writes. The parser
 * reads that layout from front to back, checks each count or length against its limit before
 * reading what it announces, and returns the first error. Input order ties it together: witness
 * data follows the outputs and is matched to inputs by position alone.
 */
#include "tarvel/protocol/wire/tx.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {

using common::ByteReader;
using common::Bytes;
using common::ByteSpan;
using common::Error;

namespace {

// Smallest encodings, used to cap reservations by what the remaining bytes can hold.
constexpr std::size_t kMinTxInBytes = 32 + 4 + 1 + 4;
// An 8-byte value and the one-byte length of an empty script: 90 remaining bytes hold at most 10
// outputs, whatever count is declared.
constexpr std::size_t kMinTxOutBytes = 8 + 1;

struct TxErrors {
  Error short_tx{"short tx"};
  Error too_many_txins{"too many txins"};
  Error short_txin{"short txin"};
  Error scriptsig_too_large{"scriptsig too large"};
  Error short_scriptsig{"short scriptsig"};
  Error short_sequence{"short sequence"};
  Error too_many_txouts{"too many txouts"};
  Error short_txout{"short txout"};
  Error scriptpubkey_too_large{"scriptpubkey too large"};
  Error short_scriptpubkey{"short scriptpubkey"};
  Error too_many_witness_items{"too many witness items"};
  Error witness_item_too_large{"witness item too large"};
  Error short_witness_item{"short witness item"};
  Error witness_ext_too_large{"witness ext too large"};
  Error short_witness_ext{"short witness ext"};
  Error short_locktime{"short locktime"};
};

// Built on the first call and then shared, so a parse constructs no errors of its own and does not
// depend on the initialization order of globals.
const TxErrors& errors() {
  static const TxErrors instance;
  return instance;
}

// A varint error passes through unchanged; only a count that was read and lies above `max` becomes
// `too_many`. The bound is inclusive: with a maximum of 5000, 5000 passes and 5001 fails.
common::Result<std::uint64_t> read_count(ByteReader& in, std::uint64_t max, const Error& too_many) {
  auto count = read_compact_size(in);
  if (!count) return count;
  if (*count > max) return std::unexpected(too_many);
  return count;
}

// Copies the bytes out of the reader's span, so the parsed transaction does not depend on the
// caller's buffer staying alive.
common::Result<Bytes> read_field(ByteReader& in, std::uint64_t max, const Error& too_large, const Error& short_data) {
  auto span = read_var_span(in, max, too_large, short_data);
  if (!span) return std::unexpected(span.error());
  return Bytes(span->begin(), span->end());
}

// Reserves room for `declared` elements, but never more than `remaining` bytes could encode.
template <typename T>
void reserve_capped(std::vector<T>& list, std::uint64_t declared, std::size_t remaining, std::size_t min_size) {
  // With 5000 inputs declared and 82 bytes left, this reserves 82 / 41 = 2 slots. It only limits
  // the allocation: the caller's loop still runs to the declared count and fails when the bytes
  // run out.
  list.reserve(std::size_t(std::min<std::uint64_t>(declared, remaining / min_size)));
}

std::size_t var_bytes_size(const Bytes& data) { return compact_size_length(data.size()) + data.size(); }

}  // namespace

bool TxV1::has_witness() const {
  return std::any_of(tx_in.begin(), tx_in.end(),
                     [](const TxIn& in) { return !in.witness.empty() || !in.witness_ext.empty(); });
}

bool TxV1::is_coinbase() const {
  // The size test comes first because it guards tx_in[0] when there are no inputs.
  return tx_in.size() == 1 && tx_in[0].previous_out_point == OutPoint{hash::Hash{}, 0xFFFFFFFF};
}

std::size_t TxV1::serialized_size(bool with_witness) const {
  // The flag alone does not select the witness form: without witness data the legacy form is
  // measured. serialize_into makes the same choice, and a difference between the two would make
  // the size wrong.
  const bool witness_form = with_witness && has_witness();
  std::size_t size = 4 + (witness_form ? 2 : 0) + compact_size_length(tx_in.size());
  for (const TxIn& in : tx_in) size += 32 + 4 + var_bytes_size(in.script_sig) + 4;
  size += compact_size_length(tx_out.size());
  for (const TxOut& out : tx_out) size += 8 + var_bytes_size(out.script_pub_key);
  if (witness_form) {
    // Inputs without witness data count too, at two bytes each: a zero item count and a zero
    // extension length. The parser expects a section for every input.
    for (const TxIn& in : tx_in) {
      size += compact_size_length(in.witness.size());
      for (const Bytes& item : in.witness) size += var_bytes_size(item);
      size += var_bytes_size(in.witness_ext);
    }
  }
  return size + 4;
}

void TxV1::serialize_into(common::ByteWriter& out, bool with_witness) const {
  const bool witness_form = with_witness && has_witness();
  out.u32le(std::uint32_t(version));
  if (witness_form) out.u8(0x00).u8(0x01);
  write_compact_size(out, tx_in.size());
  for (const TxIn& in : tx_in) {
    out.bytes(in.previous_out_point.hash).u32le(in.previous_out_point.index);
    write_var_bytes(out, in.script_sig);
    out.u32le(in.sequence);
  }
  write_compact_size(out, tx_out.size());
  for (const TxOut& o : tx_out) {
    // The cast keeps the bit pattern: -1 goes out as eight 0xFF bytes, and the parser's cast back
    // restores -1.
    out.u64le(std::uint64_t(o.value));
    write_var_bytes(out, o.script_pub_key);
  }
  if (witness_form) {
    for (const TxIn& in : tx_in) {
      write_compact_size(out, in.witness.size());
      for (const Bytes& item : in.witness) write_var_bytes(out, item);
      write_var_bytes(out, in.witness_ext);
    }
  }
  out.u32le(lock_time);
}

Bytes TxV1::serialize(bool with_witness) const {
  common::ByteWriter out(serialized_size(with_witness));
  serialize_into(out, with_witness);
  return out.take();
}

// Hashing the legacy form keeps the id independent of witness data, so adding or changing
// witnesses leaves it the same.
hash::Hash TxV1::txid() const { return hash::hash256d(serialize(false)); }

std::uint32_t TxV1::weight() const {
  // Legacy bytes count four times and witness bytes once: 100 legacy bytes within a 150-byte
  // witness form weigh 3 * 100 + 150 = 450. Without witness data both sizes are equal and the
  // weight is four times the length.
  return std::uint32_t(3 * serialized_size(false) + serialized_size(true));
}

common::Result<ParsedTx> parse_tx_v1(ByteSpan bytes) {
  const TxErrors& e = errors();
  // The minimum is version 4, two one-byte counts and lock time 4. It also covers the unchecked
  // reads just below: the version, bytes[4], bytes[5] and the two skipped bytes.
  if (bytes.size() < kMinTxBytes) return std::unexpected(e.short_tx);
  ByteReader in(bytes);
  TxV1 tx;
  tx.version = std::int32_t(*in.u32le());
  // The marker sits where a legacy transaction has its input count, so zero inputs followed by an
  // output count of 1 are also taken for the witness form.
  const bool witness_form = bytes[4] == 0x00 && bytes[5] == 0x01;
  if (witness_form) (void)in.skip(2);

  auto input_count = read_count(in, kMaxTxIns, e.too_many_txins);
  if (!input_count) return std::unexpected(input_count.error());
  reserve_capped(tx.tx_in, *input_count, in.remaining(), kMinTxInBytes);
  for (std::uint64_t i = 0; i < *input_count; ++i) {
    TxIn input;
    // Checks hash (32) and index (4) together, so neither of the two reads that follow can run
    // short and their results need no test.
    if (in.remaining() < 36) return std::unexpected(e.short_txin);
    (void)in.read_into(input.previous_out_point.hash);
    input.previous_out_point.index = *in.u32le();
    auto script = read_field(in, kMaxScriptBytes, e.scriptsig_too_large, e.short_scriptsig);
    if (!script) return std::unexpected(script.error());
    input.script_sig = std::move(*script);
    auto sequence = in.u32le();
    if (!sequence) return std::unexpected(e.short_sequence);
    input.sequence = *sequence;
    tx.tx_in.push_back(std::move(input));
  }

  auto output_count = read_count(in, kMaxTxOuts, e.too_many_txouts);
  if (!output_count) return std::unexpected(output_count.error());
  reserve_capped(tx.tx_out, *output_count, in.remaining(), kMinTxOutBytes);
  for (std::uint64_t i = 0; i < *output_count; ++i) {
    TxOut output;
    auto value = in.u64le();
    if (!value) return std::unexpected(e.short_txout);
    // No range is imposed on the amount here; a value with the top bit set becomes negative and is
    // accepted.
    output.value = std::int64_t(*value);
    auto script = read_field(in, kMaxScriptBytes, e.scriptpubkey_too_large, e.short_scriptpubkey);
    if (!script) return std::unexpected(script.error());
    output.script_pub_key = std::move(*script);
    tx.tx_out.push_back(std::move(output));
  }

  if (witness_form) {
    for (TxIn& input : tx.tx_in) {
      auto item_count = read_count(in, kMaxWitnessItems, e.too_many_witness_items);
      if (!item_count) return std::unexpected(item_count.error());
      // An item takes at least its one length byte, hence a minimum size of 1.
      reserve_capped(input.witness, *item_count, in.remaining(), 1);
      for (std::uint64_t k = 0; k < *item_count; ++k) {
        auto item = read_field(in, kMaxWitnessItemBytes, e.witness_item_too_large, e.short_witness_item);
        if (!item) return std::unexpected(item.error());
        input.witness.push_back(std::move(*item));
      }
      auto ext = read_field(in, kMaxWitnessExtBytes, e.witness_ext_too_large, e.short_witness_ext);
      if (!ext) return std::unexpected(ext.error());
      input.witness_ext = std::move(*ext);
    }
  }

  auto lock_time = in.u32le();
  if (!lock_time) return std::unexpected(e.short_locktime);
  tx.lock_time = *lock_time;
  // The cursor position tells the caller where the next data starts; leftover bytes are not an
  // error.
  return ParsedTx{std::move(tx), in.position()};
}

}  // namespace tarvel::wire
