// The readers of the messages nested in a proof artifact, each on its own so the fuzzer reaches
// their checks without building a whole artifact around them (the first byte picks the reader).
// Each must return a value or an error on any input; where a reader's result determines bytes
// (the size profile), those bytes read back to the same result.

#include <string_view>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/artifact_messages.h"
#include "tarvel/protocol/muroknative/size_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::muroknative;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan bytes = input.rest();
  switch (selector % 11) {
    case 0: (void)parse_murok_proof_header(bytes); break;
    case 1: {
      const auto value = parse_murok_fixed32_value(bytes);
      if (value && *value) FUZZ_CHECK(bytes.size() >= 34);
      break;
    }
    case 2: (void)validate_murok_poly(bytes); break;
    case 3: (void)validate_murok_poly_q28(1 + (selector >> 7), bytes); break;
    case 4: (void)validate_murok_polyvec(bytes); break;
    case 5: (void)validate_single_murok_polyvec_container(bytes, selector & 0x80 ? "commitment" : "linking tag"); break;
    case 6: {
      const auto members = parse_murok_ring_commitment_set(bytes);
      if (members) FUZZ_CHECK(members->size() == kMurokRingSize);
      break;
    }
    case 7: {
      const auto output = parse_murok_encrypted_output(bytes);
      if (output) {
        FUZZ_CHECK(output->scheme == 1);
        FUZZ_CHECK(output->out.ecdh_info == common::Bytes(bytes.begin(), bytes.end()));
        (void)murok_output_commitment_hashes(output->out);
      }
      break;
    }
    case 8: (void)parse_murok_fee_block(bytes); break;
    case 9: (void)extract_murok_output_raw_commitment(bytes); break;
    case 10: {
      const auto profile = parse_murok_artifact_size_profile(bytes);
      if (profile) {
        const auto again = parse_murok_artifact_size_profile(encode_murok_artifact_size_profile(*profile));
        FUZZ_CHECK(again && *again == *profile);
        (void)format_murok_artifact_size_profile(*profile);
      }
      break;
    }
  }
  return 0;
}
