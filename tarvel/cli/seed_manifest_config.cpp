/*
 * Turns a hand-written JSON configuration into a signed seed manifest: the text is parsed, the
 * addresses are collected and normalised, version and times are filled in, and the result is
 * signed. Collecting and normalising are separate functions, so a tool can work on the very list
 * the builder would sign. No state is kept between calls, and the first error ends the work. The
 * key loader stands apart and yields the secret bytes that a caller passes to the builder.
 */
#include "tarvel/cli/seed_manifest_config.h"

#include <algorithm>
#include <set>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/net_addr.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "primitives/dilithium2.h"

namespace tarvel::cli {

namespace {

// Configurations are a few kilobytes; a larger file is refused unread.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

}  // namespace

// An absent key leaves its member at the default, so a missing version arrives as 0 and a missing
// enabled as false.
common::Result<SeedManifestConfig> parse_seed_manifest_config(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return common::fail(document.error());
  SeedManifestConfig config;
  common::json::Fields fields;
  fields.text("network", config.network)
      .int64("version", config.version)
      .uint64("sequence", config.sequence)
      .text("generated_at", config.generated_at)
      .text("expires_at", config.expires_at)
      .text("ttl", config.ttl)
      .texts("seeds", config.seeds)
      .int64("cache_control_max_age", config.cache_control_max_age)
      .list<SeedOperator>("operators", config.operators,
                          [](const boost::json::value& value, const std::string& path, SeedOperator& op) {
                            return common::json::Fields(path)
                                .text("name", op.name)
                                .text("region", op.region)
                                .text("asn", op.asn)
                                .text("address", op.address)
                                .boolean("enabled", op.enabled)
                                .decode(value);
                          });
  if (auto decoded = fields.decode(*document); !decoded) return common::fail(decoded.error());
  return config;
}

common::Result<SeedManifestConfig> read_seed_manifest_config(const std::filesystem::path& path) {
  auto text = common::read_file(path, kMaxConfigBytes);
  if (!text) return common::fail(text.error());
  return parse_seed_manifest_config(*text);
}

std::vector<std::string> candidate_seeds(const SeedManifestConfig& config) {
  // Configured seeds are copied untrimmed and unchecked; normalize_seed_list does both later.
  std::vector<std::string> candidates = config.seeds;
  for (const SeedOperator& op : config.operators) {
    // A named operator joins only when switched on; a nameless entry is a plain address.
    if (!op.enabled && !common::trim_space(op.name).empty()) continue;
    if (const std::string_view address = common::trim_space(op.address); !address.empty()) {
      candidates.emplace_back(address);
    }
  }
  return candidates;
}

std::vector<std::string> normalize_seed_list(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  // The views point into entries, which does not change during the loop. Views into kept would
  // dangle once the vector grows and moves its strings.
  std::set<std::string_view> seen;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = common::trim_space(entry);
    // The insertion comes last, so only usable entries are remembered; it reports false for a
    // repeat. Equality is textual: the same host with ports 28444 and 028444 is kept twice.
    if (trimmed.empty() || !common::net::split_host_port(trimmed) || !seen.insert(trimmed).second) continue;
    kept.emplace_back(trimmed);
  }
  // Sorting makes the signed list independent of the order in which the configuration names the
  // addresses.
  std::sort(kept.begin(), kept.end());
  return kept;
}

common::Result<p2p::SignedSeedManifest> build_manifest_from_config(common::ByteSpan private_key,
                                                                   const SeedManifestConfig& config,
                                                                   const common::Clock& clock) {
  p2p::SignedSeedManifest manifest;
  manifest.network = common::trim_space(config.network);
  if (manifest.network.empty()) return common::fail("network is required");
  // Zero, the value of an unset version, and negative numbers become 1; larger ones are kept.
  manifest.version = std::max<std::int64_t>(config.version, 1);
  manifest.sequence = config.sequence;
  // A default generated_at and a ttl expiry both come from this one reading, so they cannot drift
  // apart.
  const common::Time now = clock.now().utc();
  manifest.generated_at = common::trim_space(config.generated_at);
  if (manifest.generated_at.empty()) manifest.generated_at = common::format_rfc3339(now);
  manifest.expires_at = common::trim_space(config.expires_at);
  if (!manifest.expires_at.empty()) {
    // The expiry is parsed only to check its form and is signed as the operator wrote it. A
    // configured ttl is not read in this case.
    if (!common::parse_rfc3339(manifest.expires_at)) return common::fail(p2p::kManifestExpiryInvalidError);
  } else if (const std::string_view ttl = common::trim_space(config.ttl); !ttl.empty()) {
    // The duration is added to the current time even when generated_at is configured. With neither
    // expires_at nor ttl, expires_at stays empty.
    auto duration = common::parse_duration(ttl);
    if (!duration) return common::fail("invalid ttl: {}", duration.error().message());
    manifest.expires_at = common::format_rfc3339(now + *duration);
  }
  manifest.seeds = normalize_seed_list(candidate_seeds(config));
  if (manifest.seeds.empty()) return common::fail(p2p::kManifestNoSeedsError);
  return p2p::sign_seed_manifest(private_key, std::move(manifest));
}

common::Result<common::SecretBytes> load_dilithium2_private_key(std::string_view value, std::string_view path) {
  value = common::trim_space(value);
  path = common::trim_space(path);
  if (value.empty() && path.empty()) return common::fail("missing Dilithium2 private key");
  // Declared outside the branch because value becomes a view of these bytes and is read after the
  // branch ends.
  common::SecretBytes file;
  if (value.empty()) {
    auto read = common::read_secret_file(std::filesystem::path(path), 1 << 16);
    if (!read) return common::fail(read.error());
    file = std::move(*read);
    // Trimming through a view avoids a second copy of the key in an ordinary string.
    value = common::trim_space(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  }
  // The decoder checks the whole text (bytes, then an odd length) before it writes anything.
  common::SecretBytes key(value.size() / 2);
  if (auto decoded = common::from_hex_into(value, key.span()); !decoded) return common::fail(decoded.error());
  // The length is counted in decoded bytes, so the four digits "abcd" are reported as 2.
  if (key.size() != primitives::dilithium2::kSecretKeyBytes) {
    return common::fail("invalid Dilithium2 private key length: {}", key.size());
  }
  return key;
}

}  // namespace tarvel::cli
