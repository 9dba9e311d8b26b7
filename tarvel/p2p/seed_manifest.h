#pragma once
// Signed seed manifests: the small JSON document in which a seed operator publishes its seed peers,
// signed with a Dilithium2 key. This is the one home of the format: the document's fields, the
// canonical payload that is signed, the digest, and the two verifiers (the node's, which also
// insists on seeds and keys, and the operator tools', which are given checked keys). The signing
// tool and the rollout check use the same payload and digest, so a manifest one side signs the
// other side accepts.
//
// Everything here is pure and re-entrant; the node's fetching and caching live in
// seed_manifest_source.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "primitives/dilithium2.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::p2p {

// The label that opens every manifest digest (34 ASCII bytes, no terminator).
inline constexpr std::string_view kSeedManifestDigestLabel = "tarvel-seed-manifest-dilithium2-v1";
inline constexpr std::string_view kSeedManifestScheme = "dilithium2";

using SeedManifestKey = primitives::dilithium2::PublicKey;

// The document as written and read. JSON keys in field order: "network", "version", "sequence"
// (left out when 0), "generated_at", "expires_at" (left out when empty), "seeds",
// "signature_scheme", "signature" (standard base64 of the 2,420-byte signature).
struct SignedSeedManifest {
  std::string network{};
  std::int64_t version = 0;
  std::uint64_t sequence = 0;
  std::string generated_at{};
  std::string expires_at{};
  std::vector<std::string> seeds{};
  std::string signature_scheme{};
  std::string signature{};
};

void write_json(common::JsonWriter& writer, const SignedSeedManifest& manifest);
common::Status read_json(common::json_view::Value value, SignedSeedManifest& out);

// Reads the first JSON value of `text` as a manifest, as a streaming decoder does: whatever follows
// that value is ignored. Errors are the JSON reader's.
common::Result<SignedSeedManifest> decode_seed_manifest(std::string_view text);

// The bytes that are signed: compact JSON of network (as it stands), version, sequence (left out
// when 0), generated_at, expires_at (left out when empty), the seeds sorted by byte value with
// repeats and spacing kept ("[]" when none), and signature_scheme "dilithium2" whatever the
// manifest holds. Strings escape < > & U+2028 U+2029 and turn invalid UTF-8 into U+FFFD.
common::Result<std::string> canonical_seed_manifest_payload(const SignedSeedManifest& manifest);

// SHA-256 of the label, the payload's length as a little-endian u64, and the payload.
hash::Hash seed_manifest_digest(std::string_view payload);

// `manifest` with signature_scheme "dilithium2" and the standard base64 signature of its digest
// under `private_key` (2,528 bytes). Errors: the payload's, or the key's ("bad dilithium2 private
// key size", "malformed dilithium2 private key").
common::Result<SignedSeedManifest> sign_seed_manifest(common::ByteSpan private_key, SignedSeedManifest manifest);

// Refusal texts, in the order the checks run.
inline constexpr common::Sentinel kManifestNoSeedsError{"manifest has no seeds"};
inline constexpr common::Sentinel kManifestNoKeysError{"no manifest pubkeys configured"};
inline constexpr common::Sentinel kManifestSchemeError{"manifest uses legacy or unsupported signature scheme"};
inline constexpr common::Sentinel kManifestExpiryInvalidError{"manifest expiry invalid"};
inline constexpr common::Sentinel kManifestExpiredError{"manifest expired"};
inline constexpr common::Sentinel kNodeManifestSignatureError{"manifest dilithium2 signature verification failed"};
inline constexpr common::Sentinel kLocalManifestSignatureError{"manifest signature verification failed"};

// The node's check of a fetched or cached manifest, first failure wins: the trimmed network must
// equal `network` ("manifest network mismatch: got=%q want=%q"); seeds present; at least one key;
// the trimmed scheme "dilithium2"; the payload; the trimmed signature as padded standard base64;
// then the keys in order. At the first key that verifies, a non-empty trimmed expiry must parse as
// RFC 3339 (kManifestExpiryInvalidError) and `now` must not be after it (kManifestExpiredError).
// No key verifies: kNodeManifestSignatureError.
[[nodiscard]] common::Status verify_seed_manifest(const std::vector<SeedManifestKey>& keys, std::string_view network,
                                                  const SignedSeedManifest& manifest, common::Time now);

// The operator tools' check: the trimmed network against the trimmed `network`, then the scheme,
// payload, signature and expiry steps above; no key verifies: kLocalManifestSignatureError.
// REQUIRES: `keys` not empty (parse_trusted_pubkeys guarantees it).
[[nodiscard]] common::Status verify_manifest_local(const std::vector<SeedManifestKey>& keys, std::string_view network,
                                                   const SignedSeedManifest& manifest, common::Time now);

// The node's key list: each entry trimmed; kept only when it is hex of exactly 1,312 bytes; other
// entries are dropped without a message.
std::vector<SeedManifestKey> parse_seed_manifest_pub_keys(const std::vector<std::string>& hex_keys);

// The operator tools' key list: blank entries skipped; "invalid pubkey %q: %w" for bad hex,
// "invalid Dilithium2 pubkey length for %q" for another length, "no trusted pubkeys configured"
// when none remains.
common::Result<std::vector<SeedManifestKey>> parse_trusted_pubkeys(const std::vector<std::string>& hex_keys);

// A seed text trimmed and split into host and port. A text that does not split is the host whole
// (without one pair of surrounding square brackets) with `default_port`; an empty port part also
// takes `default_port`. Fails only for an empty text.
struct LooseHostPort {
  std::string host{};
  std::string port{};
};
common::Result<LooseHostPort> split_host_port_loose(std::string_view text, std::string_view default_port);

// Every seed as "host:port" (the host in square brackets when it holds a colon), empty texts
// skipped, repeats dropped, first-seen order kept. Host names are not resolved.
std::vector<std::string> unique_host_ports(const std::vector<std::string>& seeds, std::string_view default_port);

}  // namespace tarvel::p2p
