#pragma once
// The compact proof of a transfer artifact and the artifact digest.
//
// A compact proof is an "MKCP" container holding a challenge seed and three 32-byte binding
// digests, all derived from the artifact's public preimage (the seed also from the request's
// private witness). The artifact digest seals the public preimage together with the compact proof
// bytes. Every digest here is framed by digest32 under a fixed label.
// All functions are pure and safe on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/transfer_request.h"

namespace murok::proofs {

// BLAKE3 of the framing domain, "label" and the label, then each part with its index and length
// (every length and index a u64). Never fails.
Digest digest32(common::ByteSpan label, std::span<const common::ByteSpan> parts);
Digest digest32(std::string_view label, std::initializer_list<common::ByteSpan> parts);

// A public preimage handed over in pieces: `size` bytes in all, which `for_each` passes to its
// callback in order. An artifact's preimage holds its native proof, megabytes that a verifier hashes
// where its fields lie instead of joining them first. The forms below that take one byte span hash
// exactly what these do over the same bytes.
struct PreimagePieces {
  std::size_t size = 0;
  std::function<void(const std::function<void(common::ByteSpan)>&)> for_each;
};

// ---- the "MKCP" container ----

inline constexpr std::size_t kCompactProofHeaderSize = 48;
inline constexpr std::size_t kCompactProofMaxSize = 8192;
inline constexpr std::size_t kCompactProofMaxSection = 65535;

struct CompactProofV1 {
  common::Bytes public_commitment_binding;  // section 1
  common::Bytes response_binding;           // section 2
  common::Bytes range_carry_binding;        // section 3
  Digest challenge_seed{};
};

// MUROK_MP_ERR_INVALID_ARG when a section exceeds 65535 bytes or the container 8192 bytes.
Expected<common::Bytes> serialize_compact_proof(const CompactProofV1& proof);
// MUROK_MP_ERR_INVALID_ARG when shorter than the header, or the length is not the header plus the
// three sections, or exceeds 8192; MUROK_MP_ERR_DOMAIN for a wrong magic or version or a non-zero
// reserved field.
Expected<CompactProofV1> deserialize_compact_proof(common::ByteSpan bytes);

// ---- building and checking ----

Digest artifact_digest(common::ByteSpan public_preimage, common::ByteSpan compact_proof);
Digest artifact_digest(const PreimagePieces& public_preimage, common::ByteSpan compact_proof);
// MUROK_OK when `expected` is exactly the 32-byte artifact digest, else MUROK_MP_ERR_INVALID_PROOF.
[[nodiscard]] MurokErrorCode verify_artifact_digest(common::ByteSpan public_preimage, common::ByteSpan compact_proof,
                                                    common::ByteSpan expected);
[[nodiscard]] MurokErrorCode verify_artifact_digest(const PreimagePieces& public_preimage,
                                                    common::ByteSpan compact_proof, common::ByteSpan expected);

// The serialized compact proof (144 bytes) of an artifact with this public preimage, built for
// this request.
Expected<common::Bytes> build_compact_proof_for_artifact(common::ByteSpan public_preimage,
                                                         const TransferProofRequestView& request);
Expected<common::Bytes> build_compact_proof_for_artifact(const PreimagePieces& public_preimage,
                                                         const TransferProofRequestView& request);

// The container's parse code when it does not parse; MUROK_OK when its three sections are the
// bindings of this preimage and its seed is not all zero; else MUROK_MP_ERR_INVALID_PROOF. The
// seed depends on the prover's witness and cannot be recomputed here.
[[nodiscard]] MurokErrorCode verify_compact_proof_public_binding(common::ByteSpan public_preimage,
                                                                 common::ByteSpan compact_proof);
[[nodiscard]] MurokErrorCode verify_compact_proof_public_binding(const PreimagePieces& public_preimage,
                                                                 common::ByteSpan compact_proof);

}  // namespace murok::proofs
