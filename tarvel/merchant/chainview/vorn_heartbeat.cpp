/*
 * Turns a miner's posted heartbeat into a request and checks its signature. decode_vorn_heartbeat
 * reads the body through read_json; verify_vorn_heartbeat_signature then checks the required
 * fields and the signing time, parses the key the request carries, rebuilds the signed text from
 * the decoded fields and runs the RSA check. The functions share no state, and the caller passes
 * in the clock.
 */
#include "tarvel/merchant/chainview/vorn_heartbeat.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "common/base64.h"
#include "common/strings.h"
#include "primitives/rsa.h"

namespace tarvel::merchant {

common::Status read_json(common::json_view::Value json, VornMinerHeartbeatRequest& out) {
  auto fields = common::json_view::Fields::of(json, "VornMinerHeartbeatRequest");
  // The node description's keys sit in the same JSON object as the others, so both sets are read
  // through one Fields before finish() gives the outcome.
  return read_vorn_node_description(fields, out.described)
      .field("version", out.version)
      .field("listen_mode", out.listen_mode)
      .field("block_height", out.block_height)
      .field("public_key_xml", out.public_key_xml)
      .field("signed_at_unix", out.signed_at_unix)
      .field("nonce", out.nonce)
      .field("signature", out.signature)
      .finish();
}

common::Result<VornMinerHeartbeatRequest> decode_vorn_heartbeat(std::string_view body) {
  auto json = common::json_view::read_first(body);
  if (!json) return common::fail(json.error());
  VornMinerHeartbeatRequest request;
  if (auto read = read_json(*json, request); !read) return common::fail(read.error());
  return request;
}

common::Result<RsaPublicKey> parse_rsa_xml_public_key(std::string_view xml) {
  xml = common::trim_space(xml);
  // pugixml reads no document type declaration and so expands no entity but the five predefined
  // ones and character references.
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  // parse_default drops the XML declaration and comments, so the first child is the root element.
  const pugi::xml_node root = document.first_child();
  if (!parsed || xml.empty() || root.type() != pugi::node_element) return common::fail("bad rsa public key xml");

  // A missing element reads as empty text, which the size checks below refuse.
  const auto decoded = [&root](const char* element) {
    return common::Base64::standard().decode(common::trim_space(root.child(element).child_value()));
  };
  auto modulus = decoded("Modulus");
  if (!modulus || modulus->size() < 128) return common::fail("bad rsa modulus");
  auto exponent_bytes = decoded("Exponent");
  if (!exponent_bytes || exponent_bytes->empty() || exponent_bytes->size() > 8) return common::fail("bad rsa exponent");
  std::uint64_t exponent = 0;
  // Big-endian: bytes 01 00 01 go 1, 256, 65537. The limit of 8 bytes above keeps the shift from
  // losing bits.
  for (std::uint8_t byte : *exponent_bytes) exponent = exponent << 8 | byte;
  // The signed reading also refuses exponents with the top bit set, which turn negative.
  if (static_cast<std::int64_t>(exponent) < 3) return common::fail("weak rsa exponent");
  return RsaPublicKey{.modulus = std::move(*modulus), .exponent = exponent};
}

std::string vorn_heartbeat_signing_payload(const VornMinerHeartbeatRequest& r) {
  const auto t = [](std::string_view text) { return common::trim_space(text); };
  const VornNodeLocation& d = r.described;
  // The miner signs exactly this text, so changing the order, trimming or decimals makes its
  // signatures fail. A latitude of 1.5 is written 1.5000.
  return fmt::format("{}|{}|{}|{}|{:.4f}|{:.4f}|{}|{}|{}|{}|{}", t(d.id), t(d.code), t(d.name), t(d.region), d.lat,
                     d.lon, r.block_height, t(r.version), t(r.listen_mode), r.signed_at_unix, t(r.nonce));
}

common::Status verify_vorn_heartbeat_signature(const VornMinerHeartbeatRequest& r, std::int64_t now_unix) {
  const auto blank = [](std::string_view text) { return common::trim_space(text).empty(); };
  if (blank(r.described.id)) return common::fail("missing node id");
  if (blank(r.public_key_xml)) return common::fail("missing public key");
  if (blank(r.signature)) return common::fail("missing signature");
  if (blank(r.nonce)) return common::fail("missing nonce");
  if (r.signed_at_unix <= 0) return common::fail("missing timestamp");
  // With now at 10,000, times 9,100 to 10,300 pass. Being cheap, this runs before any key parsing
  // or RSA work.
  if (r.signed_at_unix < now_unix - kHeartbeatMaxAgeSeconds || r.signed_at_unix > now_unix + kHeartbeatMaxLeadSeconds) {
    return common::fail("timestamp outside allowed window");
  }
  auto key = parse_rsa_xml_public_key(r.public_key_xml);
  if (!key) return common::fail(key.error());
  auto signature = common::Base64::standard().decode(common::trim_space(r.signature));
  if (!signature) return common::fail("bad signature base64");
  const std::string payload = vorn_heartbeat_signing_payload(r);
  if (!primitives::rsa_pkcs1_sha256_verify(key->modulus, key->exponent, common::as_bytes(payload), *signature)) {
    return common::fail("signature verification failed");
  }
  return {};
}

}  // namespace tarvel::merchant
