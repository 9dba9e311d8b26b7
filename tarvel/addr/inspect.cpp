/*
 * Diagnoses a typed address and renders the finding as JSON. The text is trimmed, then tried as a
 * ring address; failing that, as two disabled transparent forms, which are recognised just to give
 * a clearer error. The result struct carries the findings from the inspector to the JSON writer,
 * which leaves out empty texts and zero counts. The string escaping copes with malformed UTF-8,
 * since the address is echoed back even when it is refused.
 */
#include "tarvel/addr/inspect.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/addr/base58.h"
#include "tarvel/addr/ring_address.h"
#include "tarvel/addr/segwit.h"
#include "tarvel/params/text.h"

namespace tarvel::addr {
namespace {

// Shown as 16 hex digits.
constexpr std::size_t kFingerprintBytes = 8;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t min;
  // 0x80 to 0xC1 cannot lead: they are continuation bytes or would start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80, for example,
  // has well-formed bytes but decodes to 0, below the three-byte minimum of 0x800.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

// A JSON string with Go's encoding/json escaping.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(s.substr(i), code_point);
    if (length == 0) {
      out += "\\ufffd";
      // Skips a single byte, so a truncated E2 82 yields two replacement characters, and a valid
      // character right after a bad byte is still kept.
      ++i;
    } else if (code_point == 0x2028 || code_point == 0x2029) {
      out += fmt::format("\\u{:04x}", std::uint32_t(code_point));
      i += length;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

// Builds one flat object by chained calls; members appear in call order, and a repeated key would
// be written twice.
class JsonObject {
 public:
  JsonObject() { out_ += '{'; }
  JsonObject& text(std::string_view key, std::string_view value) {
    append_json_string(begin(key), value);
    return *this;
  }
  JsonObject& text_if(std::string_view key, std::string_view value) { return value.empty() ? *this : text(key, value); }
  JsonObject& boolean(std::string_view key, bool value) {
    begin(key) += value ? "true" : "false";
    return *this;
  }
  JsonObject& number_if(std::string_view key, std::uint64_t value) {
    if (value != 0) begin(key) += std::to_string(value);
    return *this;
  }
  // Moves the buffer out, so it must be the last call on the object.
  std::string finish() { return std::move(out_) + '}'; }

 private:
  std::string& begin(std::string_view key) {
    // A size above 1 means a member already follows the opening brace, so a comma is due.
    if (out_.size() > 1) out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
    return out_;
  }
  std::string out_;
};

}  // namespace

// Reports failures through the error field and returns early with whatever was filled in by then.
// The trimmed address, its lower-case form and the marker are set before the first check, so even
// a refusal for null params echoes them.
AddressInfo inspect_address(const params::ChainParams* params, std::string_view text) {
  AddressInfo info;
  const std::string_view trimmed = params::trim_space(text);
  info.address = std::string(trimmed);
  info.normalized = params::to_lower_ascii(trimmed);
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
  // Checked before the decoders run, so overlong input costs them no work; the limit covers the
  // transparent forms as well.
  if (trimmed.size() > kRingAddressLength) {
    info.error = "address too long";
    return info;
  }

  auto key = decode_ring_address(params, trimmed);
  if (key) {
    info.ok = true;
    info.address_class = std::string(kRingAddressClass);
    info.mlkem_pub_bytes = key->size();
    info.payload_bytes = key->size() + 1;
    // Hashes the lower-case text rather than the decoded key, so letter case in the input does not
    // change the fingerprint.
    const auto digest = primitives::sha256(common::as_bytes(info.normalized));
    info.fingerprint = common::to_hex(common::ByteSpan(digest.data(), kFingerprintBytes));
    info.usable_for_receive = info.usable_for_mining_payout = key->size() == kMlKem768PublicKeyBytes;
    return info;
  }

  // The ring decoder's message stands unless one of the disabled forms below matches and replaces
  // it. Neither of those branches sets ok or the usable flags.
  info.error = key.error().message();
  if (decode_segwit_v0(params->bech32_hrp, trimmed)) {
    info.address_class = "transparent-p2wpkh-disabled";
    info.warning =
        "transparent P2WPKH addresses are decoded for diagnostics only; production Tarvel receive/mining "
        "payout should use tvlr1 Murok-native ring addresses";
    info.error = "transparent address class is disabled on production Tarvel wallet path";
  } else if (auto legacy = decode_base58_check(trimmed)) {
    info.address_class = fmt::format("base58check-disabled-version-{}", legacy->version);
    info.payload_bytes = legacy->payload.size();
    info.warning = "base58 transparent addresses are legacy diagnostics only and are not a production Tarvel receive address";
    info.error = "base58 address class is disabled on production Tarvel wallet path";
  }
  return info;
}

// The flags, address and marker are written even when false or empty, so readers can rely on those
// keys; the chain order fixes the member order.
std::string address_info_json(const AddressInfo& info) {
  return JsonObject()
      .boolean("ok", info.ok)
      .text("address", info.address)
      .text_if("normalized", info.normalized)
      .text_if("network", info.network)
      .text_if("hrp", info.hrp)
      .text_if("address_class", info.address_class)
      .number_if("payload_bytes", info.payload_bytes)
      .number_if("mlkem_pub_bytes", info.mlkem_pub_bytes)
      .text_if("fingerprint", info.fingerprint)
      .boolean("usable_for_receive", info.usable_for_receive)
      .boolean("usable_for_mining_payout", info.usable_for_mining_payout)
      .boolean("secret_required", info.secret_required)
      .text_if("error", info.error)
      .text_if("warning", info.warning)
      .text("marker", info.marker)
      .finish();
}

}  // namespace tarvel::addr
