/*
 * Builds the sign-all preimage and hashes it. Three inner digests commit to the outpoints,
 * sequences and outputs of the whole transaction and are the same for each input; the outpoint,
 * script code, value and sequence written between them tie the result to one input. Field order
 * and widths are part of the digest, so changing them invalidates existing signatures.
 */
#include "tarvel/state/script/sighash.h"

#include <cassert>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::script {

namespace {

void write_outpoint(common::ByteWriter& out, const wire::OutPoint& point) {
  out.bytes(point.hash).u32le(point.index);
}

hash::Hash hash_outpoints(const wire::TxV1& tx) {
  // An outpoint takes 36 bytes: a 32-byte hash and a 4-byte index.
  common::ByteWriter out(tx.tx_in.size() * 36);
  for (const wire::TxIn& in : tx.tx_in) write_outpoint(out, in.previous_out_point);
  return hash::hash256d(out.view());
}

hash::Hash hash_sequences(const wire::TxV1& tx) {
  common::ByteWriter out(tx.tx_in.size() * 4);
  for (const wire::TxIn& in : tx.tx_in) out.u32le(in.sequence);
  return hash::hash256d(out.view());
}

hash::Hash hash_outputs(const wire::TxV1& tx) {
  common::ByteWriter out;
  for (const wire::TxOut& o : tx.tx_out) {
    out.u64le(std::uint64_t(o.value));
    wire::write_var_bytes(out, o.script_pub_key);
  }
  return hash::hash256d(out.view());
}

}  // namespace

hash::Hash bip143_sighash_all(const wire::TxV1& tx, std::size_t input_index, common::ByteSpan script_code,
                              std::int64_t spent_value) {
  assert(input_index < tx.tx_in.size());
  constexpr std::uint32_t kSighashAll = 1;
  const wire::TxIn& input = tx.tx_in[input_index];
  // The fixed fields come to 156 bytes and the length prefix of the script code to at most 9, so
  // 200 plus the script leaves room.
  common::ByteWriter preimage(200 + script_code.size());
  preimage.u32le(std::uint32_t(tx.version)).bytes(hash_outpoints(tx)).bytes(hash_sequences(tx));
  write_outpoint(preimage, input.previous_out_point);
  wire::write_var_bytes(preimage, script_code);
  preimage.u64le(std::uint64_t(spent_value)).u32le(input.sequence).bytes(hash_outputs(tx));
  preimage.u32le(tx.lock_time).u32le(kSighashAll);
  return hash::hash256d(preimage.view());
}

}  // namespace tarvel::script
