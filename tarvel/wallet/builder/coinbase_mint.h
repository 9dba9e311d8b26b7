#pragma once
// The coinbase mint artifact: a version-3 artifact with no input, one output sealed to the miner's
// ring address and a zero fee, written by the wallet itself without the prover. Its compact-proof
// slot holds a marker digest of the note, its extra public data names the mint, and its size
// profile describes the artifact itself (found by fixed point, since the profile counts its own
// length).
//
//   artifact: 1 header, 20 note, 21 fee block, 40 mint extra, 41 mint id, 51 size profile, then
//             30 marker and 50 digest (the one field order the chain accepts: public part first)
//   mint extra: {1 "TARVEL_MUROK_COINBASE_MINT_V3", 2 amount, 3 Fixed32Value(native asset id)}
//   mint id: SHA-256(tag ‖ amount u64 LE ‖ asset id), the chain's coinbase_mint_action_commitment
//   context: SHA-256(context label ‖ network u32 LE ‖ header value 5 u64 LE ‖ output index u64 LE ‖
//            asset id ‖ for mint id, commitment, mint extra: u64 LE length ‖ bytes)
//   marker: SHA-256(marker label ‖ note ‖ mint extra)
//   digest: SHA-256(header ‖ note ‖ mint extra ‖ mint id ‖ marker)
//
// The note carries a fresh spend witness in its memo, so the receiver's ordinary scanner finds and
// can spend it. Pure apart from the random draw and two library calls; re-entrant.

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/send_types.h"

namespace tarvel::wallet {

inline constexpr std::string_view kCoinbaseMintTag = "TARVEL_MUROK_COINBASE_MINT_V3";

// The library operations a mint uses; linked() reaches libmurokcore through the binding.
struct MurokMintLibrary {
  std::function<murokffi::Response(common::ByteSpan, common::ByteSpan)> derive_membership_commitment{};
  std::function<murokffi::Answer<murokffi::SealedNote>(common::ByteSpan, common::ByteSpan, common::ByteSpan)>
      encrypt_note{};

  static MurokMintLibrary linked();
};

common::Bytes build_coinbase_mint_extra(std::uint64_t amount, const Hash32& asset_id);
Hash32 build_coinbase_note_context(std::uint32_t network_id, std::uint64_t header_value5, std::uint64_t output_index,
                                   common::ByteSpan commitment, const Hash32& mint_id, const Hash32& asset_id,
                                   common::ByteSpan mint_extra);
// "MurokNotePayloadV1" ‖ asset id ‖ amount u64 LE ‖ u64 LE length ‖ commitment ‖ u64 LE length ‖ memo.
common::WipedBytes build_canonical_note_payload(std::uint64_t amount, common::ByteSpan commitment,
                                                common::ByteSpan memo, const Hash32& asset_id);

// The artifact. REQUIRES nothing of the arguments; errors: "coinbase mint amount must be > 0",
// "coinbase recipient requires ML-KEM-768 public key: got=%d want=1184", "derive coinbase output
// membership commitment: %w", the encryption's binding error, "built invalid coinbase artifact: %w".
// A network id of 0 is taken as 1.
[[nodiscard]] common::Result<common::Bytes> build_coinbase_mint_artifact_v3(
    std::uint64_t amount, common::ByteSpan recipient_key, std::uint64_t output_index, std::uint32_t network_id,
    std::uint64_t header_value5, common::RandomSource& random = common::os_random(),
    const MurokMintLibrary& library = MurokMintLibrary::linked());

}  // namespace tarvel::wallet
