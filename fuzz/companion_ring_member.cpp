// The canonical ring test of the companion on note bytes from anywhere: the note must parse and
// carry a membership commitment of exactly the canonical length before the library is asked about
// it, so the library only ever sees commitments of that length, and a record passes only when the
// library accepted what it saw.
// Input: the note bytes of one output record.

#include <optional>

#include "common/hex.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/output_records.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/witness.h"

namespace {

namespace companion = tarvel::companion;

// What the library was shown during one test, and what it answered.
std::optional<std::size_t> shown_length;
bool accepted = false;

common::Status recording_check(common::ByteSpan commitment) {
  FUZZ_CHECK(!shown_length.has_value());  // asked once per record at most
  shown_length = commitment.size();
  auto status = tarvel::murokffi::validate_membership_commitment_v19(commitment);
  accepted = status.has_value();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteSpan note(data, size);
  const std::string hash(64, 'a');
  companion::ClientOutputRecord record;
  record.txid = record.one_time_pub = record.commitment = hash;
  record.ecdh_info = common::to_hex(note);
  shown_length.reset();
  accepted = false;
  const bool canonical = companion::output_record_canonical_ring_commitment(record, recording_check);

  const auto parsed = tarvel::wallet::parse_murok_encrypted_output_note(note);
  const bool gated = parsed && parsed->raw_commitment.size() == tarvel::wallet::kMembershipCommitmentBytes;
  FUZZ_CHECK(shown_length.has_value() == gated);
  if (shown_length) FUZZ_CHECK(*shown_length == tarvel::wallet::kMembershipCommitmentBytes);
  FUZZ_CHECK(canonical == (gated && accepted));
  return 0;
}
