/*
 * Keeps the node supplied with seed addresses taken from signed manifests. refresh() answers from
 * memory while it holds a non-empty list that is not yet due. Otherwise it asks the configured
 * URLs, keeps one verified manifest, stores that in the cache file, and falls back on the file
 * when no URL gives a verified one. Downloaded and cached text pass the same decoding and
 * verification before their seeds are used. The lists, the cache path and the next fetch time
 * share one lock, and methods ending in _locked expect it to be held.
 */
#include "tarvel/p2p/seed_manifest_source.h"

#include <memory>
#include <set>

#include "common/files.h"
#include "common/http_client.h"
#include "common/strings.h"
#include "tarvel/p2p/cache_file.h"

namespace tarvel::p2p {

namespace {

constexpr std::string_view kCacheFileName = "seed_manifest_cache.json";

// Whether `candidate` takes the place of `chosen`: a greater sequence or a later generated_at text.
bool newer(const SignedSeedManifest& candidate, const SignedSeedManifest& chosen) {
  return candidate.sequence > chosen.sequence || candidate.generated_at > chosen.generated_at;
}

}  // namespace

ManifestFetcher http_manifest_fetcher() {
  // std::function needs a copyable target, so the client sits behind a shared_ptr and copies of
  // the fetcher share it.
  auto client = std::make_shared<common::http::Client>(
      common::http::ClientOptions{.timeout = kSeedManifestFetchTimeout, .max_body_bytes = kSeedManifestMaxBody});
  return [client](const std::string& url) -> common::Result<std::string> {
    auto response = client->send({.method = common::http::Method::get, .url = url});
    if (!response) return common::fail(response.error());
    return std::move(response->body);
  };
}

SeedManifestSource::SeedManifestSource(std::string network, std::string default_port, common::Clock& clock,
                                       ManifestFetcher fetch)
    : network_(std::move(network)), default_port_(std::move(default_port)), clock_(clock), fetch_(std::move(fetch)) {}

void SeedManifestSource::configure(const std::vector<std::string>& urls, const std::vector<std::string>& hex_keys,
                                   std::string_view data_dir) {
  std::vector<std::string> kept;
  // The views point into `urls`, which outlives this set; views into `kept` could dangle when that
  // vector grows.
  std::set<std::string_view> seen;
  for (const std::string& url : urls) {
    const std::string_view trimmed = common::trim_space(url);
    if (!trimmed.empty() && seen.insert(trimmed).second) kept.emplace_back(trimmed);
  }
  common::MutexLock lock(mu_);
  // seeds_ and next_fetch_ are not reset, so a list already in memory would still be served until
  // it fell due.
  urls_ = std::move(kept);
  keys_ = parse_seed_manifest_pub_keys(hex_keys);
  if (const std::string_view dir = common::trim_space(data_dir); !dir.empty()) {
    cache_path_ = std::filesystem::path(dir) / network_ / kCacheFileName;
  }
}

std::optional<std::filesystem::path> SeedManifestSource::cache_path() const {
  common::MutexLock lock(mu_);
  return cache_path_;
}

std::vector<std::string> SeedManifestSource::refresh() {
  common::MutexLock lock(mu_);
  const auto now = clock_.steady_now();
  // The time counts only for a non-empty list; an empty one is fetched again on every call. At
  // exactly 15 minutes `now` equals next_fetch_ and the fetch runs.
  if (!seeds_.empty() && (!next_fetch_ || now < *next_fetch_)) return seeds_;
  if (std::optional<SignedSeedManifest> chosen = fetch_best_locked()) {
    seeds_ = unique_host_ports(chosen->seeds, default_port_);
    write_cache_locked(*chosen);
  } else {
    // This replaces the old list even when the cache gives nothing, so without a cache path a
    // failed fetch leaves no seeds.
    seeds_ = load_cached_locked();
  }
  // The clock is read again because the fetches take time: the 15 minutes run from their end, also
  // for seeds taken from the cache.
  next_fetch_ = clock_.steady_now() + kSeedManifestRefreshEvery;
  return seeds_;
}

std::optional<SignedSeedManifest> SeedManifestSource::fetch_best_locked() const {
  // Without a key nothing could verify, so no URL is even asked.
  if (urls_.empty() || keys_.empty()) return std::nullopt;
  std::optional<SignedSeedManifest> chosen;
  // A URL that fails at any step is skipped, and the loop does not stop at the first good
  // manifest.
  for (const std::string& url : urls_) {
    auto body = fetch_(url);
    if (!body) continue;
    auto manifest = decode_seed_manifest(*body);
    if (!manifest || !verify_seed_manifest(keys_, network_, *manifest, clock_.now())) continue;
    if (!chosen || newer(*manifest, *chosen)) chosen = std::move(*manifest);
  }
  return chosen;
}

void SeedManifestSource::write_cache_locked(const SignedSeedManifest& manifest) const {
  if (!cache_path_) return;
  // The whole manifest is written, not just its seeds, because load_cached_locked() needs the
  // signature to verify it.
  if (auto text = common::to_json(manifest, common::JsonStyle::indented)) write_cache_file_quietly(*cache_path_, *text);
}

std::vector<std::string> SeedManifestSource::load_cached() const {
  common::MutexLock lock(mu_);
  return load_cached_locked();
}

std::vector<std::string> SeedManifestSource::load_cached_locked() const {
  if (!cache_path_) return {};
  auto text = common::read_file(*cache_path_, kSeedManifestMaxBody);
  if (!text || text->empty()) return {};
  auto manifest = decode_seed_manifest(*text);
  // Verifying with the current keys and time means that a changed key list or a passed expiry date
  // makes an old file useless.
  if (!manifest || !verify_seed_manifest(keys_, network_, *manifest, clock_.now())) return {};
  return unique_host_ports(manifest->seeds, default_port_);
}

}  // namespace tarvel::p2p
