/*
 * Builds, signs, encodes, decodes and checks the two kinds of gateway announcement. A builder
 * trims its input, sets key and time, hashes these fields and signs the digest last, because the
 * digest covers everything set before it. Hashing and encoding a map use the same entry filter, so
 * the signed bytes and the sent bytes describe the same entries. Each decoder takes one message
 * from the front of a buffer and reports its size, which lets a caller step through several in a
 * row. Decoding checks structure alone; a map's time and signature are checked by a separate call
 * to verify().
 */
#include "tarvel/relay/announce.h"

#include "common/strings.h"
#include "primitives/dilithium2.h"

namespace tarvel::relay {
namespace {

using common::ByteReader;
using common::Bytes;
using common::ByteSpan;
using common::fail;

// The two labels differ so that a signature made for one kind of announcement does not fit the
// other. They are part of the hashed input, so changing a single character invalidates existing
// signatures.
constexpr std::string_view kAnnounceLabel = "tarvel-gw-announce-dilithium2-v1";
constexpr std::string_view kMapAnnounceLabel = "tarvel-gw-map-announce-dilithium2-v1";
constexpr std::size_t kMaxLengthField = 65535;
// 2 + 2 + 2 + 8. Key and signature are not included; their sizes are known only once these fields
// have been read.
constexpr std::size_t kTrailerBytes = 14;  // scheme, key length, signature length, time

// An entry as it is encoded and hashed: trimmed, and kept only when both texts fit their u8
// length and are not empty.
struct CountedEntry {
  std::string_view name;
  std::string_view host;
  std::uint8_t flags;
};

// The returned views point into the strings of `entries`, which must therefore outlive the result
// and stay unchanged while it is used.
std::vector<CountedEntry> counted_entries(const std::vector<GatewayMapEntry>& entries) {
  std::vector<CountedEntry> counted;
  for (const GatewayMapEntry& entry : entries) {
    const std::string_view name = common::trim_space(entry.name);
    const std::string_view host = common::trim_space(entry.host);
    // Sizes are taken after trimming, so a name of 255 letters with a space on each side still
    // counts, while one of 256 letters drops the whole entry.
    if (name.empty() || host.empty() || name.size() > 255 || host.size() > 255) continue;
    counted.push_back({name, host, entry.flags});
  }
  return counted;
}

bool bad_key_or_signature(const Bytes& key, const Bytes& signature) {
  return key.empty() || signature.empty() || key.size() > kMaxLengthField || signature.size() > kMaxLengthField;
}

// Both encode() methods run bad_key_or_signature first, so the casts to u16 lose nothing here. A
// new caller has to do the same.
void write_signed_trailer(common::ByteWriter& out, ByteSpan key, std::uint64_t unix_sec, ByteSpan signature) {
  out.u16le(kSchemeDilithium2)
      .u16le(static_cast<std::uint16_t>(key.size()))
      .u16le(static_cast<std::uint16_t>(signature.size()))
      .u64le(unix_sec)
      .bytes(key)
      .bytes(signature);
}

// The trailer of a received announcement: scheme, lengths, time, key and signature.
struct Trailer {
  std::uint16_t scheme;
  std::uint16_t key_length;
  std::uint16_t signature_length;
  std::uint64_t unix_sec;
};

// The reads are dereferenced untested, which is why the bytes must be there: one decoder ensures
// it by asking for URL length + 16 bytes, the other by comparing with kTrailerBytes. The order of
// the statements is the order on the wire.
Trailer read_trailer_head(ByteReader& reader) {  // REQUIRES: 14 bytes remain
  Trailer trailer;
  trailer.scheme = *reader.u16le();
  trailer.key_length = *reader.u16le();
  trailer.signature_length = *reader.u16le();
  trailer.unix_sec = *reader.u64le();
  return trailer;
}

// Copies the signature into the type the announcements store. A signer error is passed on
// unchanged and reaches the builder's caller.
common::Result<Bytes> sign_digest(const GatewayIdentity& identity, const primitives::Hash256& digest) {
  auto signature = primitives::dilithium2::sign(identity.priv.span(), digest);
  if (!signature) return std::unexpected(signature.error());
  return Bytes(signature->begin(), signature->end());
}

}  // namespace

// Hashes `url` exactly as given, whereas encode() writes it trimmed, so the caller must pass the
// trimmed URL or the signature will not match what is sent. The length before each variable field
// fixes its boundary: "ab" followed by "c" hashes differently from "a" followed by "bc".
primitives::Hash256 announce_hash(std::uint32_t magic, std::string_view url, ByteSpan public_key,
                                  std::uint64_t unix_sec) {
  common::ByteWriter input;
  input.text(kAnnounceLabel).u32le(magic);
  input.u16le(static_cast<std::uint16_t>(url.size())).text(url);
  input.u16le(static_cast<std::uint16_t>(public_key.size())).bytes(public_key);
  input.u64le(unix_sec);
  return primitives::sha256(input.view());
}

primitives::Hash256 gateway_map_hash(std::uint32_t magic, const std::vector<GatewayMapEntry>& entries,
                                     ByteSpan public_key, std::uint64_t unix_sec) {
  // Filtering here, not in the callers, gives a map that holds an unencodable entry the same
  // digest before encoding and after decoding.
  const auto counted = counted_entries(entries);
  common::ByteWriter input;
  input.text(kMapAnnounceLabel).u32le(magic).u16le(static_cast<std::uint16_t>(counted.size()));
  for (const CountedEntry& entry : counted) {
    input.u8(static_cast<std::uint8_t>(entry.name.size())).text(entry.name);
    input.u8(static_cast<std::uint8_t>(entry.host.size())).text(entry.host);
    input.u8(entry.flags);
  }
  input.u16le(static_cast<std::uint16_t>(public_key.size())).bytes(public_key);
  input.u64le(unix_sec);
  return primitives::sha256(input.view());
}

common::Result<Bytes> GatewayAnnounce::encode() const {
  const std::string_view trimmed = common::trim_space(url);
  if (trimmed.empty()) return fail("relay: empty announce url");
  // The limit applies to the trimmed URL. This test has to precede the u16 casts below, which
  // would cut off a larger length.
  if (trimmed.size() > kMaxAnnounceUrlBytes || bad_key_or_signature(gw_pub, sig)) {
    return fail("relay: bad pq announce lengths");
  }
  common::ByteWriter out(trimmed.size() + gw_pub.size() + sig.size() + 16);
  out.u16le(static_cast<std::uint16_t>(trimmed.size())).text(trimmed);
  write_signed_trailer(out, gw_pub, unix_sec, sig);
  return out.take();
}

common::Result<Bytes> GatewayMapAnnounce::encode() const {
  // Counts the entries as given, before filtering: 1,025 blank ones are refused although none of
  // them would be written.
  if (entries.size() > kMaxGatewayMapEntries || bad_key_or_signature(gw_pub, sig)) {
    return fail("relay: bad pq gw map lengths");
  }
  const auto counted = counted_entries(entries);
  common::ByteWriter out;
  // Must be the filtered count, since a reader relies on it to find where the entries end and the
  // trailer begins.
  out.u16le(static_cast<std::uint16_t>(counted.size()));
  for (const CountedEntry& entry : counted) {
    out.u8(static_cast<std::uint8_t>(entry.name.size())).text(entry.name);
    out.u8(static_cast<std::uint8_t>(entry.host.size())).text(entry.host);
    out.u8(entry.flags);
  }
  write_signed_trailer(out, gw_pub, unix_sec, sig);
  return out.take();
}

common::Status GatewayMapAnnounce::verify(std::uint32_t magic, common::Duration skew, const common::Time& now) const {
  if (skew <= common::Duration::zero()) skew = kDefaultAnnounceSkew;
  // In 128 bits, where no sum or difference of these values can overflow.
  const __int128 skew_seconds = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
  const __int128 now_seconds = now.unix_seconds();
  const __int128 stamp = unix_sec;
  // With now = 1,700,000,000 and 600 s of skew, stamps from 1,699,999,400 to 1,700,000,600 pass. A
  // positive skew below one second has become 0 by now and admits only the current second. The
  // comparison comes first as it is far cheaper than the signature check.
  if (stamp < now_seconds - skew_seconds || stamp > now_seconds + skew_seconds) return fail("relay: gw map time skew");
  const auto digest = gateway_map_hash(magic, entries, gw_pub, unix_sec);
  if (!primitives::dilithium2::verify(gw_pub, digest, sig)) return fail("relay: bad pq gw map sig");
  return {};
}

common::Result<DecodedGatewayAnnounce> decode_gateway_announce(ByteSpan bytes) {
  ByteReader reader(bytes);
  if (bytes.size() < 2) return fail("relay: truncated pq gw announce");
  const std::uint16_t url_length = *reader.u16le();
  // 16 is the 2-byte URL length plus the 14 fixed trailer bytes, so a 1-byte URL needs at least
  // 17. Past this point the URL and the trailer head can be read untested.
  if (bytes.size() < std::size_t{url_length} + 16) return fail("relay: truncated pq gw announce");
  const ByteSpan url = *reader.bytes(url_length);
  const Trailer trailer = read_trailer_head(reader);
  if (trailer.scheme != kSchemeDilithium2) return fail("relay: unsupported gateway announce scheme");
  // Summed as size_t because the total can reach 3 x 65,535 + 16 = 196,621, far above what the u16
  // fields hold.
  const std::size_t size = std::size_t{url_length} + trailer.key_length + trailer.signature_length + 16;
  if (trailer.key_length == 0 || trailer.signature_length == 0 || bytes.size() < size) {
    return fail("relay: bad pq gw announce lengths");
  }
  const ByteSpan key = *reader.bytes(trailer.key_length);
  const ByteSpan signature = *reader.bytes(trailer.signature_length);
  DecodedGatewayAnnounce out;
  out.announce.url.assign(url.begin(), url.end());
  out.announce.gw_pub.assign(key.begin(), key.end());
  out.announce.unix_sec = trailer.unix_sec;
  out.announce.sig.assign(signature.begin(), signature.end());
  out.size = size;
  return out;
}

common::Result<DecodedGatewayMapAnnounce> decode_gateway_map_announce(ByteSpan bytes) {
  ByteReader reader(bytes);
  auto count = reader.u16le();
  if (!count) return fail("relay: truncated pq gw map");
  // Must precede the reserve below, so that the count field alone cannot ask for more than 1,024
  // entries of memory.
  if (*count > kMaxGatewayMapEntries) return fail("relay: bad pq gw map count");
  DecodedGatewayMapAnnounce out;
  out.announce.entries.reserve(*count);
  // Reads one u8 length and its text, moving the shared reader forward. False means that the input
  // ended early.
  const auto read_text = [&](std::string& text) -> bool {
    auto length = reader.u8();
    if (!length) return false;
    auto body = reader.bytes(*length);
    if (!body) return false;
    text.assign(body->begin(), body->end());
    return true;
  };
  for (std::uint16_t i = 0; i < *count; ++i) {
    GatewayMapEntry entry;
    if (!read_text(entry.name) || !read_text(entry.host)) return fail("relay: truncated pq gw map");
    auto flags = reader.u8();
    if (!flags) return fail("relay: truncated pq gw map");
    entry.flags = *flags;
    out.announce.entries.push_back(std::move(entry));
  }
  if (reader.remaining() < kTrailerBytes) return fail("relay: truncated pq gw map trailer");
  const Trailer trailer = read_trailer_head(reader);
  if (trailer.scheme != kSchemeDilithium2) return fail("relay: unsupported gw map scheme");
  // The reader already stands behind the 14 fixed bytes, so only key and signature are compared
  // with what is left.
  if (trailer.key_length == 0 || trailer.signature_length == 0 ||
      reader.remaining() < std::size_t{trailer.key_length} + trailer.signature_length) {
    return fail("relay: bad pq gw map lengths");
  }
  const ByteSpan key = *reader.bytes(trailer.key_length);
  const ByteSpan signature = *reader.bytes(trailer.signature_length);
  out.announce.gw_pub.assign(key.begin(), key.end());
  out.announce.unix_sec = trailer.unix_sec;
  out.announce.sig.assign(signature.begin(), signature.end());
  out.size = reader.position();
  return out;
}

common::Result<GatewayAnnounce> build_self_announce(const GatewayIdentity* identity, std::uint32_t magic,
                                                    std::string_view advertise_url, const common::Time& now) {
  if (identity == nullptr) return fail("relay: missing gateway ident");
  const std::string_view url = common::trim_space(advertise_url);
  if (url.empty()) return fail("relay: missing advertise url");
  GatewayAnnounce announce;
  announce.url = url;
  announce.gw_pub.assign(identity->pub.begin(), identity->pub.end());
  announce.unix_sec = static_cast<std::uint64_t>(now.unix_seconds());
  // Key and time must be set by now, as both go into the digest.
  auto signature = sign_digest(*identity, announce_hash(magic, announce.url, announce.gw_pub, announce.unix_sec));
  if (!signature) return std::unexpected(signature.error());
  announce.sig = std::move(*signature);
  return announce;
}

common::Result<GatewayMapAnnounce> build_map_announce(const GatewayIdentity* identity, std::uint32_t magic,
                                                      const std::vector<GatewayMapEntry>& broadcast_map,
                                                      const common::Time& now) {
  if (identity == nullptr) return fail("relay: missing gateway ident");
  if (broadcast_map.empty()) return fail("relay: empty broadcast map");
  GatewayMapAnnounce announce;
  for (const GatewayMapEntry& entry : broadcast_map) {
    const std::string_view name = common::trim_space(entry.name);
    const std::string_view host = common::trim_space(entry.host);
    // Entries over 255 bytes stay in the list here; the hash and encode() both skip them, so the
    // signature still matches. The limit of 1,024 entries is likewise applied by encode(), not
    // here.
    if (name.empty() || host.empty()) continue;
    announce.entries.push_back({std::string(name), std::string(host), entry.flags});
  }
  announce.gw_pub.assign(identity->pub.begin(), identity->pub.end());
  announce.unix_sec = static_cast<std::uint64_t>(now.unix_seconds());
  auto signature =
      sign_digest(*identity, gateway_map_hash(magic, announce.entries, announce.gw_pub, announce.unix_sec));
  if (!signature) return std::unexpected(signature.error());
  announce.sig = std::move(*signature);
  return announce;
}

}  // namespace tarvel::relay
