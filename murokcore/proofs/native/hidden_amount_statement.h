#pragma once
// The public statement that the building blocks of one hidden-amount range proof are bound to: the
// role and index the caller chose for the amount, the amount's commitment, and the 32-byte CRS seed
// and context that every commitment of the proof was made under. A bundle of borrowed views: the
// referenced values must outlive every call that receives it.

#include <cstdint>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/sampling.h"

namespace murok::proofs::native {

struct HiddenAmountStatement {
  std::uint8_t role;                              // 0 input, 1 output, 2 fee
  std::uint32_t index;                            // position within its role
  const lattice::MlweAmountCommitmentV5& amount;  // the commitment of the hidden value
  lattice::SeedView crs;                          // CRS seed
  common::ByteSpan context;
};

}  // namespace murok::proofs::native
