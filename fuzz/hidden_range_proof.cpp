// The Q28 encodings of the hidden-amount range proof: the whole proof (v8 and folded v11), its public
// statement, and one amount proof (v8 and folded v11). The first byte picks the format. An accepted
// input re-encodes to a record that decodes again to itself, of exactly the bytes consumed; the
// statement, read exactly as written, re-encodes to the same bytes. A refused input is refused with
// -1 or -4 only.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_q28.h"

namespace {

using namespace murok;
using namespace murok::proofs::native;

bool refused_as_allowed(MurokErrorCode rc) { return rc == MUROK_MP_ERR_INVALID_ARG || rc == MUROK_MP_ERR_DOMAIN; }

// A whole-input format: (bytes) -> record, (buffer, record) -> code.
template <typename Decode, typename Encode>
void check_whole(common::ByteSpan bytes, Decode decode, Encode encode, bool read_as_written) {
  const auto record = decode(bytes);
  if (!record) {
    FUZZ_CHECK(refused_as_allowed(record.error()));
    return;
  }
  common::Bytes again;
  FUZZ_CHECK(encode(again, *record) == MUROK_OK);
  FUZZ_CHECK(again.size() == bytes.size());
  if (read_as_written) FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
  FUZZ_CHECK(tarvel::fuzz::holds(decode(again), *record));
}

// A record read through the cursor.
template <typename Decode, typename Encode>
void check_record(common::ByteSpan bytes, Decode decode, Encode encode) {
  RangeQ28Cursor cursor(bytes);
  const auto record = decode(cursor);
  if (!record) {
    FUZZ_CHECK(refused_as_allowed(record.error()));
    return;
  }
  common::Bytes again;
  FUZZ_CHECK(encode(again, *record) == MUROK_OK);
  FUZZ_CHECK(again.size() == cursor.position());
  RangeQ28Cursor second(again);
  FUZZ_CHECK(tarvel::fuzz::holds(decode(second), *record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan bytes = input.rest();
  switch (selector % 5) {
    case 0:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_proof_q28_v8,
                  encode_native_range_ipa_mlwe_hidden_proof_q28_v8, false);
      break;
    case 1:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_public_q28_v8,
                  encode_native_range_ipa_mlwe_hidden_public_q28_v8, true);
      break;
    case 2:
      check_whole(bytes, decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11,
                  encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11, false);
      break;
    case 3: check_record(bytes, decode_amount_proof_q28_v8, append_amount_proof_q28_v8); break;
    case 4: check_record(bytes, decode_amount_proof_q28_folded_v11, append_amount_proof_q28_folded_v11); break;
  }
  return 0;
}
