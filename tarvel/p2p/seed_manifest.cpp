/*
 * Turns seed manifests from JSON text into a struct and back, signs and checks them, and prepares
 * the key and address lists used around them. Signing and both checks rebuild the payload with
 * canonical_seed_manifest_payload and hash it with seed_manifest_digest, so a change to the output
 * of either breaks signatures already made. Decoding proves nothing about origin: a decoded
 * manifest still has to go through a verifier, with keys parsed beforehand. The functions share no
 * mutable state, and failures come back as error values.
 */
#include "tarvel/p2p/seed_manifest.h"

#include <algorithm>
#include <set>

#include "common/base64.h"
#include "common/hex.h"
#include "common/net_addr.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/state/crypto/dilithium2.h"

namespace tarvel::p2p {

namespace {

namespace d2 = primitives::dilithium2;

// Exactly the four characters JSON allows between tokens; std::isspace would also take vertical
// tab and form feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first JSON value of `text` with the white space before it, found by following strings and
// brackets only; the value's own syntax is left to the parser. A text whose first value never
// closes is returned whole, so the parser reports it.
std::string_view first_json_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size()) return text;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    // A scalar ends at the first byte that cannot continue it.
    while (i < text.size() && !is_json_space(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
    return text.substr(0, i);
  }
  // For `{"a":"}"} x` the brace inside the string is not counted, so depth returns to 0 at the
  // second closing brace and ` x` is cut off.
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so `\"` does not end the string. A backslash at the very
        // end moves i past the text, the loop stops and the whole text is returned.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return text.substr(0, i + 1);
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Braces and brackets share one count, so `[}` also ends here; the mismatch is the parser's
      // to report.
      if (depth == 0 || --depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

// Steps shared by both verifiers once the network (and, for the node, seeds and keys) passed.
common::Status verify_signature_and_expiry(const std::vector<SeedManifestKey>& keys,
                                           const SignedSeedManifest& manifest, common::Time now,
                                           const common::Sentinel& no_key_verifies) {
  // The trimmed text is compared, while the payload carries the constant, so spaces around the
  // scheme do not change the signed bytes.
  if (common::trim_space(manifest.signature_scheme) != kSeedManifestScheme) return common::fail(kManifestSchemeError);
  auto payload = canonical_seed_manifest_payload(manifest);
  if (!payload) return common::fail(payload.error());
  auto signature = common::Base64::standard().decode(common::trim_space(manifest.signature));
  if (!signature) return common::fail(signature.error());
  const hash::Hash digest = seed_manifest_digest(*payload);
  const crypto::Dilithium2 scheme;
  for (const SeedManifestKey& key : keys) {
    // A key that does not verify is passed over, but the first that does settles the result: an
    // expiry failure below is returned without trying later keys.
    if (!scheme.verify(key, digest, *signature)) continue;
    const std::string_view expiry = common::trim_space(manifest.expires_at);
    if (expiry.empty()) return {};
    // An expiry nobody can read would otherwise never lapse: refuse it rather than trust forever.
    auto expires = common::parse_rfc3339(expiry);
    if (!expires) return common::fail(kManifestExpiryInvalidError);
    // The expiry instant itself still passes; only a later time is refused.
    if (now > *expires) return common::fail(kManifestExpiredError);
    return {};
  }
  return common::fail(no_key_verifies);
}

// Only `got` is trimmed, so `want` must come without surrounding spaces or nothing matches it.
common::Status check_network(std::string_view got, std::string_view want) {
  if (common::trim_space(got) == want) return {};
  return common::fail("manifest network mismatch: got={} want={}", common::quote(got), common::quote(want));
}

// Takes off one pair only: "[::1]" becomes "::1", "[]" becomes empty, and a lone "[" stays as it
// is.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The members the signature covers, in document order; the document and the payload differ only
// in the seeds' order, the scheme text and the signature after them.
void write_signed_members(common::JsonWriter& writer, const SignedSeedManifest& manifest,
                          const std::vector<std::string>& seeds, std::string_view scheme) {
  // Member order and the omissions are part of the signed bytes. A sequence of 0 is left out, so a
  // document that spells it out and one that lacks it share the same payload.
  writer.field("network", manifest.network)
      .field("version", manifest.version)
      .field_omitempty("sequence", manifest.sequence)
      .field("generated_at", manifest.generated_at)
      .field_omitempty("expires_at", manifest.expires_at)
      .field("seeds", seeds)
      .field("signature_scheme", scheme);
}

}  // namespace

void write_json(common::JsonWriter& writer, const SignedSeedManifest& manifest) {
  writer.begin_object();
  write_signed_members(writer, manifest, manifest.seeds, manifest.signature_scheme);
  writer.field("signature", manifest.signature).end_object();
}

// The keys must match those the writer uses, or a manifest written and read back would lose values
// and yield another payload.
common::Status read_json(common::json_view::Value value, SignedSeedManifest& out) {
  return common::json_view::Fields::of(value, "SignedSeedManifest")
      .field("network", out.network)
      .field("version", out.version)
      .field("sequence", out.sequence)
      .field("generated_at", out.generated_at)
      .field("expires_at", out.expires_at)
      .field("seeds", out.seeds)
      .field("signature_scheme", out.signature_scheme)
      .field("signature", out.signature)
      .finish();
}

common::Result<SignedSeedManifest> decode_seed_manifest(std::string_view text) {
  auto value = common::json_view::parse(first_json_value(text));
  if (!value) return common::fail(value.error());
  SignedSeedManifest manifest;
  if (auto status = read_json(*value, manifest); !status) return common::fail(status.error());
  return manifest;
}

common::Result<std::string> canonical_seed_manifest_payload(const SignedSeedManifest& manifest) {
  std::vector<std::string> seeds = manifest.seeds;
  // Sorts a copy, so the manifest keeps its own order. Seeds {b, a, a} are signed as [a, a, b]:
  // reordering them later keeps the signature valid, adding or dropping one does not.
  std::sort(seeds.begin(), seeds.end());
  common::JsonWriter writer;
  writer.begin_object();
  write_signed_members(writer, manifest, seeds, kSeedManifestScheme);
  writer.end_object();
  return writer.finish();
}

hash::Hash seed_manifest_digest(std::string_view payload) {
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t size = payload.size();
  // Lowest byte first: a 300-byte payload (0x012C) gives 2C 01 and six zero bytes. The 64-bit size
  // keeps the shift by 56 defined where size_t is narrower.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
  primitives::Sha256 hasher;
  hasher.update(common::as_bytes(kSeedManifestDigestLabel)).update(length).update(common::as_bytes(payload));
  return hasher.finish();
}

common::Result<SignedSeedManifest> sign_seed_manifest(common::ByteSpan private_key, SignedSeedManifest manifest) {
  // Set so that the result passes the verifiers' scheme check. An old signature in `manifest` does
  // no harm, since the payload leaves that member out and it is overwritten below.
  manifest.signature_scheme = kSeedManifestScheme;
  auto payload = canonical_seed_manifest_payload(manifest);
  if (!payload) return common::fail(payload.error());
  auto signature = crypto::dilithium2_sign(private_key, seed_manifest_digest(*payload));
  if (!signature) return common::fail(signature.error());
  manifest.signature = common::Base64::standard().encode(*signature);
  return manifest;
}

common::Status verify_seed_manifest(const std::vector<SeedManifestKey>& keys, std::string_view network,
                                    const SignedSeedManifest& manifest, common::Time now) {
  if (auto status = check_network(manifest.network, network); !status) return status;
  if (manifest.seeds.empty()) return common::fail(kManifestNoSeedsError);
  // Without this, an empty list would fall through the key loop and be reported as a failed
  // signature.
  if (keys.empty()) return common::fail(kManifestNoKeysError);
  return verify_signature_and_expiry(keys, manifest, now, kNodeManifestSignatureError);
}

// Unlike the node's check, this one accepts a manifest without seeds, whose payload then holds an
// empty list.
common::Status verify_manifest_local(const std::vector<SeedManifestKey>& keys, std::string_view network,
                                     const SignedSeedManifest& manifest, common::Time now) {
  if (common::trim_space(manifest.network) != common::trim_space(network)) {
    // The message quotes both names untrimmed, as they were given.
    return common::fail("manifest network mismatch: got={} want={}", common::quote(manifest.network),
                        common::quote(network));
  }
  return verify_signature_and_expiry(keys, manifest, now, kLocalManifestSignatureError);
}

std::vector<SeedManifestKey> parse_seed_manifest_pub_keys(const std::vector<std::string>& hex_keys) {
  std::vector<SeedManifestKey> keys;
  for (const std::string& entry : hex_keys) {
    SeedManifestKey key;
    const std::string_view text = common::trim_space(entry);
    // Two hex digits a byte, so 2,624 for a 1,312-byte key. The list may end up empty, which
    // verify_seed_manifest refuses.
    if (text.size() != 2 * key.size()) continue;
    if (common::from_hex_into(text, key)) keys.push_back(key);
  }
  return keys;
}

common::Result<std::vector<SeedManifestKey>> parse_trusted_pubkeys(const std::vector<std::string>& hex_keys) {
  std::vector<SeedManifestKey> keys;
  for (const std::string& entry : hex_keys) {
    const std::string_view text = common::trim_space(entry);
    if (text.empty()) continue;
    auto bytes = common::from_hex(text);
    // One bad entry fails the whole list here, where the node's parser would drop it and go on.
    if (!bytes) return common::wrapf(bytes.error(), "invalid pubkey {}", common::quote(text));
    if (bytes->size() != d2::kPublicKeyBytes) {
      return common::fail("invalid Dilithium2 pubkey length for {}", common::quote(text));
    }
    // The length check above keeps this copy within the fixed-size key just appended.
    std::copy(bytes->begin(), bytes->end(), keys.emplace_back().begin());
  }
  if (keys.empty()) return common::fail("no trusted pubkeys configured");
  return keys;
}

common::Result<LooseHostPort> split_host_port_loose(std::string_view text, std::string_view default_port) {
  text = common::trim_space(text);
  if (text.empty()) return common::fail("empty seed address");
  auto split = common::net::split_host_port(text);
  // A failed split is not an error: the text becomes the host, with no check that it is a valid
  // name or address.
  if (!split) return LooseHostPort{std::string(strip_brackets(text)), std::string(default_port)};
  return LooseHostPort{std::string(split->host), std::string(split->port.empty() ? default_port : split->port)};
}

std::vector<std::string> unique_host_ports(const std::vector<std::string>& seeds, std::string_view default_port) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& seed : seeds) {
    auto parts = split_host_port_loose(seed, default_port);
    if (!parts) continue;
    // A colon in the host means the brackets must go back on, or the port could not be told from
    // the address: "::1" with port 9000 gives "[::1]:9000".
    std::string joined = parts->host.find(':') == std::string::npos ? parts->host + ":" + parts->port
                                                                     : "[" + parts->host + "]:" + parts->port;
    // Repeats are judged on the joined form, so with default port 9000 "a" and "a:9000" count as
    // one, while "A" and "a" stay apart. The set stores its own copy, which leaves `joined` free
    // to be moved.
    if (seen.insert(joined).second) out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace tarvel::p2p
