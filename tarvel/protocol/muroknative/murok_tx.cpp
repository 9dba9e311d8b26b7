/*
 * Converts transactions to bytes, lengths and ids, and reads them back. The work splits on the
 * version. Version 3 is a short head plus the artifact held in `range_proof`, and the other
 * versions go field by field through `write_body` and `read_body`. The ids hash a domain prefix
 * followed by the same bytes the serializers produce. `serialized_full_length` repeats the layout
 * as arithmetic, so a change to `write_body` has to be made there and in `read_body` too. Writing
 * version 3 ignores `vin` and `vout`, which the reader rebuilds from the artifact summary.
 */
#include "tarvel/protocol/muroknative/murok_tx.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::muroknative {
namespace {

using common::ByteReader;
using common::ByteSpan;
using common::ByteWriter;

// Version 4, lock time 4 and fee 8 bytes.
constexpr std::size_t kV3HeaderBytes = 16;
constexpr std::size_t kBodyReserve = 256;
// One marker byte and a 64-bit value.
constexpr std::size_t kLargestCompactSize = 9;
// A floor for the version-3 artifact limit: a caller's limits can raise it but not lower it.
constexpr std::uint64_t kMinArtifactBound = kMaxMurokArtifactBytes;
constexpr std::uint64_t kMaxSignedCount = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The lengths are explicit because the closing zero byte is part of the hashed domain; a view
// built from the literal alone would stop before it. "TXID" is 4 letters, so 5 with the zero. The
// version-3 domain has no zero byte.
constexpr std::string_view kTxIdDomain{"TXID\0", 5};
constexpr std::string_view kWTxIdDomain{"WTXID\0", 6};
constexpr std::string_view kNativeHashDomain{"MUROK_NATIVE\0", 13};
constexpr std::string_view kNativeHashV3Domain{"tarvel:murok:v3", 15};

// The version-3 form up to the artifact: the 16-byte head and the artifact's length.
void write_v3_head(ByteWriter& out, const MurokNativeTxV1& tx) {
  out.u32le(std::uint32_t(kMurokArtifactTxVersion)).u32le(tx.lock_time).u64le(tx.fee);
  wire::write_compact_size(out, tx.range_proof.size());
}

void write_v3(ByteWriter& out, const MurokNativeTxV1& tx) {
  write_v3_head(out, tx);
  out.bytes(tx.range_proof);
}

// With `full` false the output stops after the fee, so the base form is an exact prefix of the
// full one. The order here is the order `read_body` expects.
void write_body(ByteWriter& out, const MurokNativeTxV1& tx, bool full) {
  out.u32le(std::uint32_t(tx.version)).u32le(tx.lock_time);
  wire::write_compact_size(out, tx.vin.size());
  for (const auto& in : tx.vin) {
    out.bytes(in.key_image);
    wire::write_compact_size(out, in.ring_refs_gidx.size());
    // Each reference has its own width: 252 takes one byte, 253 three and 70000 five.
    for (std::uint64_t ref : in.ring_refs_gidx) wire::write_compact_size(out, ref);
    out.bytes(in.pseudo_out_commit);
  }
  wire::write_compact_size(out, tx.vout.size());
  for (const auto& o : tx.vout) {
    out.bytes(o.one_time_pub).bytes(o.commitment);
    wire::write_var_bytes(out, o.ecdh_info);
  }
  out.u64le(tx.fee);
  if (!full) return;
  wire::write_var_bytes(out, tx.range_proof);
  wire::write_compact_size(out, tx.murok_membership_proofs.size());
  for (const auto& proof : tx.murok_membership_proofs) wire::write_var_bytes(out, proof);
  // The flag is written even without an authorisation, so a full form with none ends in a 0 byte.
  out.u8(tx.pqc_auth ? 1 : 0);
  if (tx.pqc_auth) {
    out.u16le(tx.pqc_auth->scheme_id);
    wire::write_var_bytes(out, tx.pqc_auth->pub_key);
    wire::write_var_bytes(out, tx.pqc_auth->sig);
  }
}

// `full` makes no difference for version 3, which has a single form.
common::Bytes serialize(const MurokNativeTxV1& tx, bool full) {
  if (tx.version == kMurokArtifactTxVersion) {
    ByteWriter out(tx.range_proof.size() + kV3HeaderBytes + kLargestCompactSize);
    write_v3(out, tx);
    return out.take();
  }
  ByteWriter out(kBodyReserve);
  write_body(out, tx, full);
  return out.take();
}

// The length prefix plus the content: 300 bytes give 3 + 300 = 303.
std::uint64_t var_bytes_length(std::size_t n) { return wire::compact_size_length(n) + n; }

// The form, base or full, handed to `sink` in consecutive spans: version 3's single form is megabytes
// of artifact behind a short head, so the artifact goes where it lies instead of into a copy.
void for_each_form_span(const MurokNativeTxV1& tx, bool full, const std::function<void(ByteSpan)>& sink) {
  if (tx.version != kMurokArtifactTxVersion) {
    // The serialized bytes are a temporary that dies after this call, so `sink` must use the span
    // at once and not keep it.
    sink(serialize(tx, full));
    return;
  }
  ByteWriter head(kV3HeaderBytes + kLargestCompactSize);
  // The head already ends with the artifact's length, so the raw artifact after it completes the
  // same bytes that `write_v3` makes.
  write_v3_head(head, tx);
  sink(head.view());
  sink(tx.range_proof);
}

Hash32 domain_hash(std::string_view domain, const MurokNativeTxV1& tx, bool full) {
  hash::Hash256dWriter hash;
  hash.update(common::as_bytes(domain));
  for_each_form_span(tx, full, [&](ByteSpan span) { hash.update(span); });
  return hash.finish();
}

// A count that must also fit a signed 64-bit integer.
common::Result<std::uint64_t> read_count(ByteReader& in, std::uint64_t max) {
  auto count = wire::read_compact_size_limited(in, max);
  if (!count) return count;
  // Reached only when the caller's `max` is itself above 2^63 - 1; with a smaller limit the read
  // above has already refused such a count.
  if (*count > kMaxSignedCount) return common::fail("int overflow");
  return count;
}

common::Status read_hash(ByteReader& in, Hash32& out, const char* error) {
  // The text is passed as an argument, not as the format, so braces in it would have no special
  // meaning.
  if (!in.read_into(out)) return common::fail("{}", error);
  return {};
}

common::Result<MurokNativeTxV1> read_body(ByteReader& in, const MurokParseLimits& limits) {
  MurokNativeTxV1 tx;
  // The two reads are dereferenced without a check because `parse_murok_native_tx` has made sure
  // of 8 bytes. Another caller would have to do the same.
  tx.version = std::int32_t(*in.u32le());
  tx.lock_time = *in.u32le();

  auto inputs = read_count(in, limits.max_inputs);
  if (!inputs) return common::fail(inputs.error());
  for (std::uint64_t i = 0; i < *inputs; ++i) {  // each input takes at least 65 bytes: no reserve by count
    TxInMurokNative input;
    if (auto s = read_hash(in, input.key_image, "short key image"); !s) return common::fail(s.error());
    auto refs = read_count(in, limits.max_ring_refs);
    if (!refs) return common::fail(refs.error());
    for (std::uint64_t r = 0; r < *refs; ++r) {
      // A reference is a value and not a count, so neither a limit nor the signed range applies to
      // it.
      auto ref = wire::read_compact_size(in);
      if (!ref) return common::fail(ref.error());
      input.ring_refs_gidx.push_back(*ref);
    }
    if (auto s = read_hash(in, input.pseudo_out_commit, "short pseudo output commitment"); !s) {
      return common::fail(s.error());
    }
    tx.vin.push_back(std::move(input));
  }

  auto outputs = read_count(in, limits.max_outputs);
  if (!outputs) return common::fail(outputs.error());
  for (std::uint64_t i = 0; i < *outputs; ++i) {
    TxOutMurokNative output;
    // Covers both 32-byte fields at once, which is why the results of the two reads below are
    // dropped.
    if (in.remaining() < 64) return common::fail("short tx output");
    (void)in.read_into(output.one_time_pub);
    (void)in.read_into(output.commitment);
    auto note = wire::read_var_bytes(in, limits.max_note_bytes);
    if (!note) return common::fail(note.error());
    output.ecdh_info = std::move(*note);
    tx.vout.push_back(std::move(output));
  }

  auto fee = in.u64le();
  if (!fee) return common::fail("short fee");
  tx.fee = *fee;
  // The base form is recognised only by the buffer ending here. Any further byte is read as the
  // start of the range proof's length.
  if (in.empty()) return tx;  // the base form ends here

  auto range_proof = wire::read_var_bytes(in, limits.max_range_proof_bytes);
  if (!range_proof) return common::fail(range_proof.error());
  tx.range_proof = std::move(*range_proof);
  auto proofs = read_count(in, limits.max_inputs);
  if (!proofs) return common::fail(proofs.error());
  for (std::uint64_t i = 0; i < *proofs; ++i) {
    auto proof = wire::read_var_bytes(in, limits.max_membership_proof_bytes);
    if (!proof) return common::fail(proof.error());
    tx.murok_membership_proofs.push_back(std::move(*proof));
  }
  // A form that stops before the flag is accepted as having no authorisation. Serializing it in
  // full again adds the 0 flag, so the result is one byte longer than what was read.
  if (in.empty()) return tx;

  const std::uint8_t flag = *in.u8();
  // Bytes after a 0 flag stay unread, and the caller sees them only as a `consumed` below the
  // buffer size.
  if (flag == 0) return tx;
  if (flag != 1) return common::fail("bad pqc flag");
  PQCAuthData auth;
  auto scheme = in.u16le();
  if (!scheme) return common::fail("short pqc scheme");
  auth.scheme_id = *scheme;
  auto pub_key = wire::read_var_bytes(in, limits.max_pqc_bytes);
  if (!pub_key) return common::fail(pub_key.error());
  auth.pub_key = std::move(*pub_key);
  auto sig = wire::read_var_bytes(in, limits.max_pqc_bytes);
  if (!sig) return common::fail(sig.error());
  auth.sig = std::move(*sig);
  tx.pqc_auth = std::move(auth);
  return tx;
}

}  // namespace

common::Bytes serialize_base(const MurokNativeTxV1& tx) { return serialize(tx, false); }
common::Bytes serialize_full(const MurokNativeTxV1& tx) { return serialize(tx, true); }

void for_each_full_form_span(const MurokNativeTxV1& tx, const std::function<void(ByteSpan)>& sink) {
  for_each_form_span(tx, true, sink);
}

std::uint64_t serialized_full_length(const MurokNativeTxV1& tx) {
  // A 300-byte artifact gives 16 + 3 + 300 = 319.
  if (tx.version == kMurokArtifactTxVersion) return kV3HeaderBytes + var_bytes_length(tx.range_proof.size());
  // The 8 is version and lock time. Below, each 64 is a pair of 32-byte fields, the next 8 is the
  // fee, the 1 is the flag and the 2 is the scheme id.
  std::uint64_t n = 8 + wire::compact_size_length(tx.vin.size());
  for (const auto& in : tx.vin) {
    n += 64 + wire::compact_size_length(in.ring_refs_gidx.size());
    for (std::uint64_t ref : in.ring_refs_gidx) n += wire::compact_size_length(ref);
  }
  n += wire::compact_size_length(tx.vout.size());
  for (const auto& o : tx.vout) n += 64 + var_bytes_length(o.ecdh_info.size());
  n += 8 + var_bytes_length(tx.range_proof.size()) + wire::compact_size_length(tx.murok_membership_proofs.size());
  for (const auto& proof : tx.murok_membership_proofs) n += var_bytes_length(proof.size());
  n += 1;
  if (tx.pqc_auth) n += 2 + var_bytes_length(tx.pqc_auth->pub_key.size()) + var_bytes_length(tx.pqc_auth->sig.size());
  return n;
}

// For version 3 the base and full forms are equal, so `tx_id` and `wtx_id` differ only through
// their domains. For other versions `tx_id` leaves out the proofs and the authorisation.
Hash32 tx_id(const MurokNativeTxV1& tx) { return domain_hash(kTxIdDomain, tx, false); }
Hash32 wtx_id(const MurokNativeTxV1& tx) { return domain_hash(kWTxIdDomain, tx, true); }
Hash32 murok_native_hash(const MurokNativeTxV1& tx) {
  return domain_hash(tx.version == kMurokArtifactTxVersion ? kNativeHashV3Domain : kNativeHashDomain, tx, false);
}

std::uint32_t weight_from_length(std::uint64_t full_length) {
  // Clamps before narrowing; a plain cast would turn a length of 2^32 into weight 0.
  return std::uint32_t(std::min<std::uint64_t>(full_length, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t weight(const MurokNativeTxV1* tx) { return tx ? weight_from_length(serialized_full_length(*tx)) : 0; }

common::Result<ParsedMurokTx> parse_murok_native_tx(ByteSpan data, const MurokParseLimits& limits) {
  // The version is peeked before the body's length check, so a 7-byte version-3 buffer gets the
  // version-3 error. Under 4 bytes there is no version to see and the body error applies.
  if (data.size() >= 4 && std::int32_t(common::load_le32(data.data())) == kMurokArtifactTxVersion) {
    return parse_murok_tx_v3(data, limits);
  }
  if (data.size() < 8) return common::fail("short murok-native tx");
  ByteReader in(data);
  auto tx = read_body(in, limits);
  if (!tx) return common::fail(tx.error());
  return ParsedMurokTx{std::move(*tx), in.position()};
}

common::Result<ParsedMurokTx> parse_murok_tx_v3(ByteSpan data, const MurokParseLimits& limits) {
  if (data.size() < kV3HeaderBytes) return common::fail("short murok tx");
  ByteReader in(data);
  // Checked again because this reader can also be called directly, without the dispatch above.
  if (std::int32_t(*in.u32le()) != kMurokArtifactTxVersion) return common::fail("bad murok version");
  const std::uint32_t lock_time = *in.u32le();
  const std::uint64_t fee = *in.u64le();

  auto artifact = wire::read_var_bytes(in, std::max(limits.max_range_proof_bytes, kMinArtifactBound));
  if (!artifact) return common::fail(artifact.error());
  if (artifact->empty()) return common::fail("missing murok artifact");
  auto summary = parse_murok_artifact_summary(*artifact);
  if (!summary) return common::fail(summary.error());
  // The fee is stored both in the head and in the artifact. `wrap_murok_artifact` keeps the
  // artifact's, so without this check a mismatched transaction would serialize to other bytes than
  // were read.
  if (summary->fee != fee) return common::fail("murok fee mismatch: tx={} artifact={}", fee, summary->fee);
  return ParsedMurokTx{wrap_murok_artifact(std::move(*artifact), *summary, lock_time), in.position()};
}

MurokNativeTxV1 wrap_murok_artifact(common::Bytes artifact, const MurokArtifactSummary& summary,
                                    std::uint32_t lock_time) {
  MurokNativeTxV1 tx;
  tx.version = kMurokArtifactTxVersion;
  tx.lock_time = lock_time;
  tx.fee = summary.fee;
  tx.vin.reserve(summary.nullifiers.size());
  for (const Hash32& nullifier : summary.nullifiers) {
    TxInMurokNative input;
    input.key_image = nullifier;
    tx.vin.push_back(std::move(input));
  }
  tx.vout = summary.outputs;
  tx.range_proof = std::move(artifact);
  return tx;
}

common::Result<MurokArtifactSummary> murok_summary(const MurokNativeTxV1& tx) {
  if (tx.version != kMurokArtifactTxVersion) return common::fail("not a murok v3 tx");
  // The artifact is parsed anew on each call; nothing is cached in the transaction.
  return parse_murok_artifact_summary(tx.range_proof);
}

}  // namespace tarvel::muroknative
