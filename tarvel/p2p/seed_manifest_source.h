#pragma once
// The node's signed seed manifests: fetched from the configured URLs when outbound maintenance
// runs short of candidates, verified against the trusted keys and the node's network, the newest
// chosen, its seeds served from memory for 15 minutes, and the chosen manifest kept (signature and
// all) in "<datadir>/<network>/seed_manifest_cache.json" so that a failed fetch or a later start
// falls back on it after verifying it again.
//
// The node owns one SeedManifestSource: it calls configure() once before it starts and refresh()
// from its bootstrap-candidate step. Nothing is reported: no verified manifest gives no seeds.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tarvel/p2p/seed_manifest.h"

namespace tarvel::p2p {

inline constexpr common::Duration kSeedManifestFetchTimeout = std::chrono::seconds(5);
inline constexpr common::Duration kSeedManifestRefreshEvery = std::chrono::minutes(15);
// A manifest is a few kilobytes; a larger answer is refused unread.
inline constexpr std::size_t kSeedManifestMaxBody = 1 << 20;

// GETs one manifest URL and returns its body whatever the status; fails only when no answer came.
using ManifestFetcher = std::function<common::Result<std::string>(const std::string& url)>;

// The project's HTTP client with kSeedManifestFetchTimeout for the whole exchange and
// kSeedManifestMaxBody as the body limit.
ManifestFetcher http_manifest_fetcher();

// Threading: every method may be called from any thread, except configure(), which belongs before
// the first refresh(). One lock is held over a whole refresh, fetches and file write included, so
// concurrent callers wait and then share its result.
class SeedManifestSource {
 public:
  // `network` is the node's network name, `default_port` the port given to seeds without one.
  // REQUIRES: `clock` outlives the object.
  SeedManifestSource(std::string network, std::string default_port, common::Clock& clock,
                     ManifestFetcher fetch = http_manifest_fetcher());

  // Replaces the URL list (trimmed, blanks and repeats dropped, first-seen order) and the trusted
  // keys (entries that are not 1,312 bytes of hex dropped); a non-blank `data_dir` sets the cache
  // path to data_dir/network/seed_manifest_cache.json, a blank one leaves it as it was.
  void configure(const std::vector<std::string>& urls, const std::vector<std::string>& hex_keys,
                 std::string_view data_dir);

  // The current manifest's seeds as unique "host:port" texts. Served from memory while a non-empty
  // list is younger than 15 minutes; otherwise every URL is fetched in order (only with a URL and a
  // key configured) and a verified manifest replaces the chosen one when none is chosen yet, when
  // its sequence is greater, or when its generated_at sorts after the chosen one's. A chosen
  // manifest is written to the cache file (errors ignored); without one, the cache file's seeds
  // are taken when it still verifies.
  std::vector<std::string> refresh();

  // The cache file's seeds when the file verifies against the current keys and network, expiry
  // included; empty otherwise.
  std::vector<std::string> load_cached() const;

  std::optional<std::filesystem::path> cache_path() const;

 private:
  std::vector<std::string> load_cached_locked() const REQUIRES(mu_);
  std::optional<SignedSeedManifest> fetch_best_locked() const REQUIRES(mu_);
  void write_cache_locked(const SignedSeedManifest& manifest) const REQUIRES(mu_);

  const std::string network_;
  const std::string default_port_;
  common::Clock& clock_;
  const ManifestFetcher fetch_;

  mutable common::Mutex mu_;
  std::vector<std::string> urls_ GUARDED_BY(mu_);
  std::vector<SeedManifestKey> keys_ GUARDED_BY(mu_);
  std::optional<std::filesystem::path> cache_path_ GUARDED_BY(mu_);
  std::vector<std::string> seeds_ GUARDED_BY(mu_);
  std::optional<common::Clock::SteadyTime> next_fetch_ GUARDED_BY(mu_);
};

}  // namespace tarvel::p2p
