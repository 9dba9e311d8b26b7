#pragma once
// A miner's heartbeat: the JSON body it posts, the text it signs, and the check of its signature
// with the RSA public key it carries (in the XML key form: a root element of any name holding
// "Modulus" and "Exponent" in standard Base64 of big-endian integers).
//
// The check proves only that the sender holds the private half of the key it sent: nothing binds
// a node id to a key and nonces are not remembered, so what a heartbeat says is display data.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/json_view.h"
#include "tarvel/merchant/chainview/vorn_nodes.h"

namespace tarvel::merchant {

struct VornMinerHeartbeatRequest {
  // What the miner says of itself: id, code, name, label, continent, region, role, kind, status,
  // accent, lat, lon and approx_location (the other fields stay empty).
  VornNodeLocation described{};
  std::string version{};
  std::string listen_mode{};
  std::int64_t block_height = 0;
  std::string public_key_xml{};
  std::int64_t signed_at_unix = 0;
  std::string nonce{};
  std::string signature{};  // standard Base64, padded
};

// Keys as the miner writes them, matched without regard to ASCII case; unknown keys are ignored.
common::Status read_json(common::json_view::Value json, VornMinerHeartbeatRequest& out);

// A heartbeat body: its first JSON value (what follows it is not read) as a request. Errors: the
// JSON reader's, or a value of the wrong kind for its field (the body is then refused whole).
common::Result<VornMinerHeartbeatRequest> decode_vorn_heartbeat(std::string_view body);

// How far a signature time may lie behind and ahead of the service's clock.
inline constexpr std::int64_t kHeartbeatMaxAgeSeconds = 900;
inline constexpr std::int64_t kHeartbeatMaxLeadSeconds = 300;

struct RsaPublicKey {
  common::Bytes modulus;  // big-endian, at least 128 bytes
  std::uint64_t exponent = 0;
};

// Errors: "bad rsa public key xml" (not XML, or no root element), "bad rsa modulus" (not Base64 or
// under 128 bytes), "bad rsa exponent" (not Base64, or not 1 to 8 bytes), "weak rsa exponent"
// (below 3 read as a signed 64-bit integer). The XML reader expands no entity.
common::Result<RsaPublicKey> parse_rsa_xml_public_key(std::string_view xml);

// The signed text: id, code, name, region (trimmed), lat and lon with four decimals, block height,
// version and listen mode (trimmed), signing time and nonce (trimmed), joined by "|".
std::string vorn_heartbeat_signing_payload(const VornMinerHeartbeatRequest& request);

// The checks in order, first failure wins: "missing node id", "missing public key", "missing
// signature", "missing nonce", "missing timestamp", "timestamp outside allowed window" (outside
// now - 900 .. now + 300, ends included), the key's error, "bad signature base64", "signature
// verification failed" (RSASSA-PKCS1-v1_5 with SHA-256 over the payload; a key OpenSSL will not
// use, such as one above 16,384 bits, verifies nothing).
common::Status verify_vorn_heartbeat_signature(const VornMinerHeartbeatRequest& request, std::int64_t now_unix);

}  // namespace tarvel::merchant
