#pragma once
// The proof framework's digests are built with the library's one labelled-hash builder
// (murokcore/lattice/hash_builder.h): every digest is "label ‖ fields" in plain-mode BLAKE3 with a
// 32-byte output, each field raw or length-prefixed as the call names it.

#include <array>
#include <cstdint>

#include "murokcore/lattice/hash_builder.h"

namespace murok::proofs {

// The 32-byte digest every labelled hash of the library produces (the transcripts name it too).
using Digest = std::array<std::uint8_t, 32>;
using lattice::DigestBuilder;

}  // namespace murok::proofs
