#pragma once
// The gateway cache: the gateways a node has learned, with their names, kept across restarts in
// "<data dir>/<network>/gateway_cache.json" so the next start can probe them. A JSON object:
//   "net"         string   the network name when written (not checked when read)
//   "updated_at"  integer  Unix seconds of the write (not checked when read)
//   "gateways"    array    left out when empty; objects of "name" (left out when empty), "host" (no
//                          port) and "seen_at" (Unix seconds a verified gateway map last named the
//                          host; left out when never)
//   "urls"        array    gateway URLs whose hosts join the entries; read, never written
// Written with two-space indentation, mode 0644, in a directory made with mode 0755.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"

namespace tarvel::relay {

inline constexpr std::string_view kGatewayCacheFileName = "gateway_cache.json";
// A cache file larger than this is not read: the node writes at most a few kilobytes.
inline constexpr std::size_t kMaxGatewayCacheBytes = 1 << 20;

struct GatewayCacheEntry {
  std::string name;          // empty: the host has no name
  std::string host;          // never empty in a parsed entry
  std::int64_t seen_at = 0;  // Unix seconds; 0: unknown

  bool operator==(const GatewayCacheEntry&) const = default;
};

// The entry's JSON object (found by the JSON writer through argument-dependent lookup).
void write_json(common::JsonWriter& writer, const GatewayCacheEntry& entry);

// The entries of a cache file's text: one per "gateways" element whose host is not blank (name and
// host trimmed), then one without name per "urls" element that parses as a URL with a non-empty
// host (port and brackets removed, trimmed). Text that is not JSON, or holds a member of the wrong
// kind, gives no entries; unknown members are ignored.
std::vector<GatewayCacheEntry> parse_gateway_cache(std::string_view text);

// The file text for `entries` (in the order given), stamped with `network` and `now`.
common::Result<std::string> encode_gateway_cache(std::string_view network, const common::Time& now,
                                                 const std::vector<GatewayCacheEntry>& entries);

// The cache path of a data directory: data_dir / network / "gateway_cache.json".
std::filesystem::path gateway_cache_path(const std::filesystem::path& data_dir, std::string_view network);

// One cache file. An empty path is a cache that holds nothing and keeps nothing.
//
// Threading: load() and save() may run on any thread; saves are serialised, and each replaces the
// file atomically, so the file always holds one complete snapshot.
class GatewayCacheFile {
 public:
  GatewayCacheFile() = default;
  GatewayCacheFile(std::filesystem::path path, std::string network)
      : path_(std::move(path)), network_(std::move(network)) {}

  const std::filesystem::path& path() const { return path_; }

  // A missing, unreadable, oversized or malformed file gives no entries.
  std::vector<GatewayCacheEntry> load() const;

  // Writes the entries stamped `now`. Failures (directory, encoding, file) are returned for the
  // caller to ignore or report; an empty path writes nothing.
  common::Status save(const std::vector<GatewayCacheEntry>& entries, const common::Time& now);

 private:
  std::filesystem::path path_;
  std::string network_;
  std::mutex save_mu_;  // one save at a time
};

}  // namespace tarvel::relay
