#pragma once
// The manifest configuration an operator writes by hand: the network, version, sequence, times,
// the seeds and the operators whose addresses join them. The signing tool, the manifest server
// and the seed-operator check read it; building and signing the manifest from it lives here too,
// over the one payload and digest of tarvel/p2p/seed_manifest.h.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/secret.h"
#include "tarvel/p2p/seed_manifest.h"

namespace tarvel::cli {

struct SeedOperator {
  std::string name{};
  std::string region{};
  std::string asn{};
  std::string address{};
  bool enabled = false;
};

struct SeedManifestConfig {
  std::string network{};
  std::int64_t version = 0;
  std::uint64_t sequence = 0;
  std::string generated_at{};
  std::string expires_at{};
  std::string ttl{};
  std::vector<std::string> seeds{};
  std::vector<SeedOperator> operators{};
  std::int64_t cache_control_max_age = 0;
};

// Strict JSON: a malformed document or a member of the wrong JSON type is an error; unknown keys
// are ignored.
common::Result<SeedManifestConfig> parse_seed_manifest_config(std::string_view text);
// The file's text through parse_seed_manifest_config; read errors as the file module gives them.
common::Result<SeedManifestConfig> read_seed_manifest_config(const std::filesystem::path& path);

// The seeds, then each operator's trimmed address (a named operator only when enabled; a nameless
// one always), before normalising.
std::vector<std::string> candidate_seeds(const SeedManifestConfig& config);

// Each entry trimmed; dropped when empty, when it does not split into host and port (the port
// itself unchecked), or when the same text was taken already; the rest sorted by byte value.
std::vector<std::string> normalize_seed_list(const std::vector<std::string>& entries);

// The manifest of a configuration, signed. Errors, in order: "network is required", "manifest
// expiry invalid" (a configured expires_at that is not RFC 3339: every node would refuse it),
// "invalid ttl: " and the parser's text, "manifest has no seeds", then the signer's.
common::Result<p2p::SignedSeedManifest> build_manifest_from_config(common::ByteSpan private_key,
                                                                   const SeedManifestConfig& config,
                                                                   const common::Clock& clock = common::real_clock());

// The 2,528 private key bytes from a hex value or, when the value is blank, the file at `path`
// (white space around value, path and content ignored). Errors: "missing Dilithium2 private key",
// the file's and the hex decoder's, "invalid Dilithium2 private key length: %d".
common::Result<common::SecretBytes> load_dilithium2_private_key(std::string_view value, std::string_view path);

}  // namespace tarvel::cli
