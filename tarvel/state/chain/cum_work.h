#pragma once
// Cumulative work as a number, apart from block_index.h: the unbounded integer type is heavy to
// compile, and most of the many files that include the block index never count work.

#include "tarvel/protocol/pow/target.h"
#include "tarvel/state/chain/block_index.h"

namespace tarvel::chain {

pow::BigInt cum_work_value(const CumWork& work);
// The low 256 bits of `work` (real chains stay far below 2^256).
CumWork cum_work_bytes(const pow::BigInt& work);

}  // namespace tarvel::chain
