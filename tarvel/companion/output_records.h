#pragma once
// The public outputs a page hands over (ClientOutputRecord, requests.h): their conversion to the
// wire form that the scanner reads, and the test of whether one may serve as a ring member.
//
// Pure apart from the library's check of a commitment's form; thread-safe.

#include <cstddef>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/companion/requests.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

// A record in wire form, and the transaction that holds it.
struct WireOutputRecord {
  muroknative::TxOutMurokNative output;
  wallet::Hash32 txid{};
};

// Each hex member is trimmed of white space and read with digits of either case, in this order,
// the first fault ending it: "bad txid", "bad one_time_pub", "bad commitment" (each not 32 bytes
// of hex), "bad ecdh_info" (not hex; any length, the empty text included).
[[nodiscard]] common::Result<WireOutputRecord> to_wire_output(const ClientOutputRecord& record);

// The library's check of a membership commitment's form (validate_membership_commitment_v19).
using CommitmentCheck = common::Status (*)(common::ByteSpan commitment);

// Whether the record may serve as a ring member: it converts, its note parses, the note's
// membership commitment is exactly wallet::kMembershipCommitmentBytes long and `check` accepts it.
// `check` sees commitments of that length only. The record's 32-byte "commitment" plays no part.
bool output_record_canonical_ring_commitment(const ClientOutputRecord& record,
                                             CommitmentCheck check = &murokffi::validate_membership_commitment_v19);

// The number of distinct global indexes whose first record passes the test above. A later record
// of an index already seen is never looked at, even when the first one failed.
std::size_t canonical_ring_output_count(std::span<const ClientOutputRecord> records,
                                        CommitmentCheck check = &murokffi::validate_membership_commitment_v19);

}  // namespace tarvel::companion
