#pragma once
// The address inspector behind merchant address checks and mining-pool tools. It takes untrusted
// text, never fails, and reports every problem in its result.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvel/protocol/params/chain_params.h"

namespace common {
class JsonWriter;
}

namespace tarvel::addr {

inline constexpr std::string_view kAddressInspectorMarker = "TARVEL_DRAVI_STYLE_ADDRESS_INSPECTOR_CR5T3=1";
inline constexpr std::string_view kRingAddressClass = "murok-v4-mlkem-ring";

struct AddressInfo {
  bool ok = false;
  std::string address;     // the trimmed input
  std::string normalized;  // the trimmed input lower-cased rune by rune (common::to_lower)
  std::string network;
  std::string hrp;
  std::string address_class;
  std::uint64_t payload_bytes = 0;
  std::uint64_t mlkem_pub_bytes = 0;
  std::string fingerprint;  // first 8 bytes of SHA-256 of `normalized`, hex
  bool usable_for_receive = false;
  bool usable_for_mining_payout = false;
  bool secret_required = false;  // never set: no address form needs a secret
  std::string error;
  std::string warning;
  std::string marker;
};

// Classifies `text` after trimming white space: a ring address is ok; segwit v0 and Base58Check
// texts are recognised but disabled; anything else reports the ring decoder's error. Text longer
// than any branch can read to an answer (6,020 bytes: the longer legacy ring address written with
// 3-byte Kelvin signs) is refused with "address too long" before any decoding, so that hostile input
// cannot drive the quadratic Base58 decoder.
AddressInfo inspect_address(const params::ChainParams* params, std::string_view text);

// The JSON object with keys in field order; "normalized", "network", "hrp", "address_class",
// "payload_bytes", "mlkem_pub_bytes", "fingerprint", "error" and "warning" are left out when empty
// or zero. Strings are escaped as Go's encoding/json does (HTML characters, U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD). write_json makes AddressInfo a record of
// common::JsonWriter, so larger replies can embed it.
void write_json(common::JsonWriter& writer, const AddressInfo& info);
std::string address_info_json(const AddressInfo& info);

}  // namespace tarvel::addr
