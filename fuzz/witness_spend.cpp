// Witness extensions of transparent inputs, as the spending rules and the cost estimate read them:
// the record lookup agrees with the full decoder, no extension of fuzzer bytes authorises spending
// a key-hash output (that would need a Dilithium2 signature under the key), and the cost estimate
// flags exactly the extensions the cheap scan refuses or that carry a refused record.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/state/policy/verify_cost.h"
#include "tarvel/state/script/verify_input.h"
#include "tarvel/state/script/witness_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  fuzz::FuzzInput input(data, size);
  const std::uint16_t wanted = input.u16();
  const common::ByteSpan key_hash = input.take(20);
  const common::ByteSpan ext = input.rest();

  const auto found = script::find_witness_ext_value(ext, wanted);
  if (const auto records = wire::decode_tlvs(ext, 0)) {
    const auto first = std::find_if(records->begin(), records->end(), [&](const wire::TLV& r) { return r.type == wanted; });
    FUZZ_CHECK(found.has_value());
    FUZZ_CHECK(found->has_value() == (first != records->end()));
    if (*found) FUZZ_CHECK(std::ranges::equal(**found, first->value));
  }

  static const params::ChainParams params = params::active();
  wire::TxV1 tx;
  tx.tx_in.resize(1);
  tx.tx_in[0].witness_ext.assign(ext.begin(), ext.end());
  tx.tx_out.push_back({1, {0x51}});
  common::Bytes script = {0x00, 0x14};
  script.insert(script.end(), key_hash.begin(), key_hash.end());
  script.resize(22, 0);
  FUZZ_CHECK(!script::verify_input(params, 1, tx, 0, 1'000, script));

  const policy::VerifyCosts costs = policy::estimate_verify_costs(tx, 1, params);
  const auto types = wire::cheap_check_tlv_types(ext, params.max_witness_ext_bytes, 64);
  const bool refused = types && std::ranges::find(*types, wire::kTlvRefusedNativePath) != types->end();
  FUZZ_CHECK(costs.invalid == (!types || refused));
  FUZZ_CHECK(costs.invalid ? costs.total == 0 : costs.total >= 200'000);
  return 0;
}
