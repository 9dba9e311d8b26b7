/*
 * Turns a page's hex text into binary outputs and decides from the note inside a record whether it
 * can stand in a ring. The count calls the single-record test, which calls the conversion, so a
 * record that does not convert is simply unfit and raises no error there. Nothing is kept between
 * calls, and the last word on a commitment comes from the check passed in.
 */
#include "tarvel/companion/output_records.h"

#include <string_view>
#include <unordered_set>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::companion {
namespace {

bool read_hash(std::string_view text, wallet::Hash32& out) {
  return common::from_hex_into(common::trim_space(text), out).has_value();
}

}  // namespace

common::Result<WireOutputRecord> to_wire_output(const ClientOutputRecord& record) {
  WireOutputRecord wire;
  if (!read_hash(record.txid, wire.txid)) return common::fail("bad txid");
  if (!read_hash(record.one_time_pub, wire.output.one_time_pub)) return common::fail("bad one_time_pub");
  if (!read_hash(record.commitment, wire.output.commitment)) return common::fail("bad commitment");
  auto note = common::from_hex(common::trim_space(record.ecdh_info));
  if (!note) return common::fail("bad ecdh_info");
  wire.output.ecdh_info = std::move(*note);
  return wire;
}

bool output_record_canonical_ring_commitment(const ClientOutputRecord& record, CommitmentCheck check) {
  const auto wire = to_wire_output(record);
  if (!wire) return false;
  const auto note = wallet::parse_murok_encrypted_output_note(wire->output.ecdh_info);
  // The parse result must be tested first, since the length is read through it.
  if (!note || note->raw_commitment.size() != wallet::kMembershipCommitmentBytes) return false;
  return check(note->raw_commitment).has_value();
}

std::size_t canonical_ring_output_count(std::span<const ClientOutputRecord> records, CommitmentCheck check) {
  std::unordered_set<std::uint64_t> seen;
  std::size_t count = 0;
  for (const ClientOutputRecord& record : records) {
    // The insert marks the index before the verdict is known; marking only records that pass would
    // let a later duplicate be counted.
    if (!seen.insert(record.gidx).second) continue;
    if (output_record_canonical_ring_commitment(record, check)) ++count;
  }
  return count;
}

}  // namespace tarvel::companion
