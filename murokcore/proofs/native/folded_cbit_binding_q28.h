#pragma once
// The compact Q28 v11 encoding of FoldedCBitBindingProofV10, 336,316 bytes: the six carriers
// (PolyVec<5> each), the root (v12 root form), the four openings (v12 opening form), the or-zero and
// or-one lists (v13 u64-list form), the argument (v13 form), z (PolyVec<6>), e (PolyVec<5>),
// witness_linf, error_linf, gamma (u64 each) and the nine digests, in the record's field order.
// Pure functions over caller-owned values.

#include <cstddef>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/folded_cbit_binding.h"
#include "murokcore/proofs/native/range_q28_codec.h"
#include "murokcore/proofs/native/vector_commitment_q28.h"

namespace murok::proofs::native {

inline constexpr std::size_t kFoldedBindingQ28Size = 6 * 5 * kQ28PolySize + kVectorRootQ28Size +
                                                     4 * kVectorOpeningQ28Size + 2 * kU64ListQ28Size +
                                                     kHiddenVectorIpaQ28Size + 11 * kQ28PolySize + 3 * 8 + 9 * 32;
static_assert(kFoldedBindingQ28Size == 336316);

// Writes the fields in order and stops at the first PolyVec that cannot be written (-4), leaving what
// came before it.
[[nodiscard]] MurokErrorCode append_folded_cbit_binding_q28_v11_compact(common::Bytes& out,
                                                                        const FoldedCBitBindingProofV10& proof);
// Reads the same order through the cursor and the root, opening, list and argument decoders; the
// first failure ends decoding with its code (-1 short, -4 malformed) and releases what was built.
// Nothing checks that the input ends after the record.
MurokErrorCode read_folded_cbit_binding_q28_v11(RangeQ28Cursor& cursor, FoldedCBitBindingProofV10& out);
Expected<FoldedCBitBindingProofV10> decode_folded_cbit_binding_q28_v11(RangeQ28Cursor& cursor);

}  // namespace murok::proofs::native
