#pragma once
// The version-0 witness signature digest for sign-all (type 1): what a Dilithium2 witness signs
// when it spends a pay-to-witness-key-hash output. Double SHA-256 throughout, over
//
//   version i32 ‖ H(all outpoints) ‖ H(all sequences) ‖ spent outpoint ‖ script code as varbytes ‖
//   spent value i64 ‖ this input's sequence u32 ‖ H(all outputs) ‖ lock time u32 ‖ type u32 = 1
//
// (integers little-endian; an outpoint is its 32-byte hash and u32 index; an output its i64 value
// and script as varbytes). Witnesses and witness extensions are not covered.

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::script {

// REQUIRES: input_index < tx.tx_in.size().
hash::Hash bip143_sighash_all(const wire::TxV1& tx, std::size_t input_index, common::ByteSpan script_code,
                              std::int64_t spent_value);

}  // namespace tarvel::script
