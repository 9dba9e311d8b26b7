/*
 * Unwraps Bech32 text step by step into a fixed 20-byte program and stops at the first check that
 * fails.
 */
#include "tarvel/protocol/addr/segwit.h"

#include <algorithm>

#include "tarvel/protocol/addr/bech32.h"

namespace tarvel::addr {

common::Result<WitnessProgram20> decode_segwit_v0(std::string_view hrp, std::string_view text) {
  auto decoded = decode_bech32(text);
  if (!decoded) return common::fail(decoded.error());
  if (decoded->hrp != hrp) return common::fail("hrp mismatch");
  if (decoded->data.empty()) return common::fail("no version");
  if (decoded->data[0] != 0) return common::fail("not v0");

  // Group 0 is the version and stays outside the regrouping; the other 32 groups of a good address
  // make 160 bits, exactly 20 bytes.
  auto program = convert_bits(common::ByteSpan(decoded->data).subspan(1), 5, 8, false);
  if (!program) return common::fail(program.error());
  WitnessProgram20 out;
  if (program->size() != out.size()) return common::fail("prog length not 20");
  std::copy(program->begin(), program->end(), out.begin());
  return out;
}

}  // namespace tarvel::addr
