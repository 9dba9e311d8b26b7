// The Q28 records of the hidden-amount range proofs: the building blocks and one amount proof read
// through RangeQ28Cursor, and the whole proof and its statement read from the whole input. The first
// byte picks the record. An accepted record re-encodes to as many bytes as the decoder consumed (all
// of them for a whole-input format) and decodes again to itself; the records that are read exactly as
// written (no value is reduced on reading) re-encode to exactly the consumed bytes. A refused record
// is refused with -1 or -4 only.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/proofs/native/bitness_aggregation_q28.h"
#include "murokcore/proofs/native/folded_cbit_binding_q28.h"
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_q28.h"
#include "murokcore/proofs/native/range_q28_codec.h"
#include "murokcore/proofs/native/vector_commitment_q28.h"

namespace {

using namespace murok;
using namespace murok::proofs::native;

// Checks the properties above for a record that `decode` (bytes) -> (record, bytes consumed) read,
// with `encode` (buffer, record) -> code.
template <typename Decode, typename Encode>
void check(common::ByteSpan bytes, Decode decode, Encode encode, bool read_as_written) {
  const auto [record, consumed] = decode(bytes);
  if (!record) {
    FUZZ_CHECK(record.error() == MUROK_MP_ERR_INVALID_ARG || record.error() == MUROK_MP_ERR_DOMAIN);
    return;
  }
  common::Bytes again;
  FUZZ_CHECK(encode(again, *record) == MUROK_OK);
  FUZZ_CHECK(again.size() == consumed);
  if (read_as_written) FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
  FUZZ_CHECK(tarvel::fuzz::holds(decode(again).first, *record));
}

// A record read through the cursor.
template <typename Decode, typename Encode>
void check_record(common::ByteSpan bytes, Decode decode, Encode encode, bool read_as_written) {
  check(
      bytes,
      [&decode](common::ByteSpan b) {
        RangeQ28Cursor cursor(b);
        auto record = decode(cursor);
        return std::pair{std::move(record), cursor.position()};
      },
      encode, read_as_written);
}

// A format that spans the whole input.
template <typename Decode, typename Encode>
void check_whole(common::ByteSpan bytes, Decode decode, Encode encode, bool read_as_written) {
  check(
      bytes, [&decode](common::ByteSpan b) { return std::pair{decode(b), b.size()}; }, encode, read_as_written);
}

MurokErrorCode append_list(common::Bytes& out, const std::vector<std::uint64_t>& list) {
  append_u64_vec_q28_v13(out, list);
  return MUROK_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan bytes = input.rest();
  switch (selector % 13) {
    case 0:
      check_record(bytes, decode_mlwe_amount_commitment_q28_v8, append_mlwe_amount_commitment_q28_v8, true);
      break;
    case 1: check_record(bytes, decode_zero_opening_q28_v8, append_zero_opening_q28_v8, true); break;
    case 2: check_record(bytes, decode_bitness_aggregated_q28_v8, append_bitness_aggregated_q28_v8, true); break;
    case 3:
      check_record(bytes, decode_vector_commitment_root_q28_v12, append_vector_commitment_root_q28_v12, true);
      break;
    case 4: check_record(bytes, decode_vector_opening_q28_v12, append_vector_opening_q28_v12, true); break;
    case 5: check_record(bytes, decode_u64_vec_q28_v13, append_list, false); break;
    case 6: check_record(bytes, decode_hidden_vector_ipa_q28_v13, append_hidden_vector_ipa_q28_v13, false); break;
    case 7:
      check_record(bytes, decode_folded_cbit_binding_q28_v11, append_folded_cbit_binding_q28_v11_compact, false);
      break;
    case 8: check_record(bytes, decode_amount_proof_q28_v8, append_amount_proof_q28_v8, false); break;
    case 9: check_record(bytes, decode_amount_proof_q28_folded_v11, append_amount_proof_q28_folded_v11, false); break;
    case 10:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_proof_q28_v8,
                  encode_native_range_ipa_mlwe_hidden_proof_q28_v8, false);
      break;
    case 11:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11,
                  encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11, false);
      break;
    case 12:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_public_q28_v8,
                  encode_native_range_ipa_mlwe_hidden_public_q28_v8, true);
      break;
  }
  return 0;
}
