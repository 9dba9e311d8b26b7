#pragma once
// The output scanner: an output is the wallet's exactly when its encrypted note opens with the
// wallet's ML-KEM-768 key and the opened payload carries a well-formed witness envelope. Every
// other outcome (a malformed note, a note for another key, a payload without envelope) means "not
// ours" and is reported as nothing, never as an error. A found output becomes an OwnedOutput with
// everything needed to spend it, the chain's raw commitment (the note's field 2) included, and the
// key image its spend will publish, so that a spend is recognised on chain whoever made it.
//
// scan_spent marks owned outputs spent from the key images of a transaction's membership-proof
// blobs (version-3 transactions carry none; their spends are found by the key images the scanner
// stores, see sync/spent_outputs.h).
//
// Threading: a Scanner holds only its key and its lookup; it may be used from several threads as
// far as the lookup allows.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/secret.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

using muroknative::MurokNativeTxV1;
using muroknative::TxOutMurokNative;

inline constexpr common::Sentinel kMalformedEcdhInfoError{"malformed ECDHInfo envelope"};

struct Scanner {
  common::WipedBytes mlkem_private_key{};  // the 64-byte seed form; empty recognises nothing
  SentTxLookup* sent_txs = nullptr;      // not owned; null: no output is marked as change

  // The trial decryption of one output; nullopt when it is not the wallet's.
  std::optional<OwnedOutput> scan_murok_v3_output(const TxOutMurokNative& output, std::uint64_t gidx,
                                                  std::uint32_t vout, const Hash32& txid, bool is_change) const;

  // Zero or one record; the record is change when `sent_txs` knows its txid. The siblings do not
  // change the outcome. Error: the lookup's, for an output of the wallet's only.
  [[nodiscard]] common::Result<std::vector<OwnedOutput>> scan_murok_native_output_with_context(
      const TxOutMurokNative& output, std::uint64_t gidx, std::uint32_t vout,
      std::span<const std::uint32_t> sibling_indexes, const Hash32& txid,
      std::span<const TxOutMurokNative> siblings) const;
};

// The key image a spend of a version-3 output publishes, known from its spend secret alone: the
// chain's digest of the linking tag (hash_murok_domain(kNullifierDomain, tag)), the tag derived by
// the library exactly as its prover writes it into the artifact. Error: the library's, for a secret
// that is not an encoded vector of two reduced coefficient-domain polynomials.
[[nodiscard]] common::Result<Hash32> murok_output_key_image(common::ByteSpan spend_secret);

// The 32-byte key after tag 0x01 of a key envelope. Errors: "nil output", "missing tx pubkey in
// current MurokNativeTxV1 envelope" (32 bytes or fewer), "<malformed>: expected tag 0x01 got 0x%02x".
[[nodiscard]] common::Result<Hash32> extract_tx_pub_key_from_output(const TxOutMurokNative* output);

// For each membership-proof blob of at least 40 bytes, bytes 8..39 as a key image to `marker`; logs
// "Detected spent: key image %x spent in tx %x" to `log` (null: standard error with the date and
// time) for each that marked something. Reports nothing; the marker's errors are passed over.
void scan_spent(const MurokNativeTxV1* tx, std::uint64_t height, SpendMarker* marker, common::Logger* log = nullptr);

}  // namespace tarvel::wallet
