#include "tarvel/protocol/addr/inspect.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/protocol/addr/base58.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/addr/segwit.h"

namespace tarvel::addr {
namespace {

constexpr std::size_t kFingerprintBytes = 8;

// The longest text that the Bech32 branches read to an answer of their own: the longer legacy ring
// address (2010 characters) with every character after "tvlr1" written as the Kelvin sign, which
// takes 3 bytes and lower-cases to 'k', a Bech32 character (the only non-ASCII character that
// lower-cases into the character set). Longer text is refused before any decoding.
constexpr std::size_t kKelvinSignBytes = 3;
constexpr std::size_t kMaxAddressTextBytes = 5 + (ring_address_text_length(kLegacyRingPayloadLong) - 5) * kKelvinSignBytes;
static_assert(kMaxAddressTextBytes == 6020);
// Base58 decoding is quadratic in the length and only serves short transparent addresses: it is
// attempted up to the length of a ring address, where it costs about a millisecond.
constexpr std::size_t kMaxBase58AttemptBytes = kRingAddressLength;

std::optional<Base58Check> base58_check_of_short_text(std::string_view text) {
  if (text.size() > kMaxBase58AttemptBytes) return std::nullopt;
  auto decoded = decode_base58_check(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

AddressInfo inspect_address(const params::ChainParams* params, std::string_view text) {
  AddressInfo info;
  const std::string_view trimmed = common::trim_space(text);
  info.address = std::string(trimmed);
  info.normalized = common::to_lower(trimmed);
  info.marker = std::string(kAddressInspectorMarker);
  if (!params) {
    info.error = "nil chain params";
    return info;
  }
  info.network = params->net;
  info.hrp = ring_address_hrp(*params);
  if (trimmed.empty()) {
    info.error = "address is empty";
    return info;
  }
  if (trimmed.size() > kMaxAddressTextBytes) {
    info.error = "address too long";
    return info;
  }

  auto key = decode_ring_address(params, trimmed);
  if (key) {
    info.ok = true;
    info.address_class = std::string(kRingAddressClass);
    info.mlkem_pub_bytes = key->size();
    info.payload_bytes = key->size() + 1;
    const auto digest = primitives::sha256(common::as_bytes(info.normalized));
    info.fingerprint = common::to_hex(common::ByteSpan(digest.data(), kFingerprintBytes));
    info.usable_for_receive = info.usable_for_mining_payout = key->size() == kMlKem768PublicKeyBytes;
    return info;
  }

  info.error = key.error().message();
  if (decode_segwit_v0(params->bech32_hrp, trimmed)) {
    info.address_class = "transparent-p2wpkh-disabled";
    info.warning =
        "transparent P2WPKH addresses are decoded for diagnostics only; production Tarvel receive/mining "
        "payout should use tvlr1 Murok-native ring addresses";
    info.error = "transparent address class is disabled on production Tarvel wallet path";
  } else if (auto legacy = base58_check_of_short_text(trimmed)) {
    info.address_class = fmt::format("base58check-disabled-version-{}", legacy->version);
    info.payload_bytes = legacy->payload.size();
    info.warning = "base58 transparent addresses are legacy diagnostics only and are not a production Tarvel receive address";
    info.error = "base58 address class is disabled on production Tarvel wallet path";
  }
  return info;
}

void write_json(common::JsonWriter& writer, const AddressInfo& info) {
  writer.begin_object()
      .field("ok", info.ok)
      .field("address", info.address)
      .field_omitempty("normalized", info.normalized)
      .field_omitempty("network", info.network)
      .field_omitempty("hrp", info.hrp)
      .field_omitempty("address_class", info.address_class)
      .field_omitempty("payload_bytes", info.payload_bytes)
      .field_omitempty("mlkem_pub_bytes", info.mlkem_pub_bytes)
      .field_omitempty("fingerprint", info.fingerprint)
      .field("usable_for_receive", info.usable_for_receive)
      .field("usable_for_mining_payout", info.usable_for_mining_payout)
      .field("secret_required", info.secret_required)
      .field_omitempty("error", info.error)
      .field_omitempty("warning", info.warning)
      .field("marker", info.marker)
      .end_object();
}

std::string address_info_json(const AddressInfo& info) {
  // Only strings, booleans and integers: nothing here can make the writer fail.
  return common::to_json(info).value();
}

}  // namespace tarvel::addr
