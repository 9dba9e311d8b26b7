/*
 * Converts the gateway cache between JSON text and entries, and reads and replaces the file that
 * holds it. Reading is forgiving: a file that cannot be read or decoded gives an empty list, so
 * the caller goes on as if there were no cache. Writing returns its errors instead.
 */
#include "tarvel/relay/gateway_cache.h"

#include <boost/url/parse.hpp>

#include "common/files.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "tarvel/relay/gateway_urls.h"

namespace tarvel::relay {
void write_json(common::JsonWriter& writer, const GatewayCacheEntry& entry) {
  writer.begin_object()
      .field_omitempty("name", entry.name)
      .field("host", entry.host)
      .field_omitempty("seen_at", entry.seen_at)
      .end_object();
}

std::vector<GatewayCacheEntry> parse_gateway_cache(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document || !document->is_object()) return {};
  std::string network;
  std::int64_t updated_at = 0;
  std::vector<GatewayCacheEntry> gateways;
  std::vector<std::string> urls;
  common::json::Fields fields;
  // The network name and write time are decoded but their values go unused, so a cache written
  // under another network name is still accepted.
  fields.text("net", network).int64("updated_at", updated_at).texts("urls", urls);
  fields.list<GatewayCacheEntry>("gateways", gateways,
                                 [](const boost::json::value& value, const std::string& path, GatewayCacheEntry& entry) {
                             common::json::Fields element(path);
                             element.text("name", entry.name).text("host", entry.host).int64("seen_at", entry.seen_at);
                             return element.decode(value);
                           });
  if (!fields.decode(*document)) return {};

  std::vector<GatewayCacheEntry> entries;
  for (const GatewayCacheEntry& stored : gateways) {
    const std::string_view host = common::trim_space(stored.host);
    if (host.empty()) continue;
    // A negative time becomes 0, the mark for unknown: -5 gives 0, while 100 stays 100.
    // GatewayBook::load() counts a host with 0 as seen now.
    entries.push_back({std::string(common::trim_space(stored.name)), std::string(host),
                       std::max<std::int64_t>(stored.seen_at, 0)});
  }
  for (const std::string& url : urls) {
    std::string host = url_hostname(url);
    // Hosts are not compared with the entries above, so one host may appear twice;
    // GatewayBook::load() merges them, as its table is keyed by host.
    if (!host.empty()) entries.push_back({"", std::move(host), 0});
  }
  return entries;
}

common::Result<std::string> encode_gateway_cache(std::string_view network, const common::Time& now,
                                                 const std::vector<GatewayCacheEntry>& entries) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.begin_object()
      .field("net", network)
      .field("updated_at", now.unix_seconds())
      .field_omitempty("gateways", entries)
      .end_object();
  return writer.finish();
}

std::filesystem::path gateway_cache_path(const std::filesystem::path& data_dir, std::string_view network) {
  return data_dir / std::string(network) / std::string(kGatewayCacheFileName);
}

std::vector<GatewayCacheEntry> GatewayCacheFile::load() const {
  if (path_.empty()) return {};
  auto text = common::read_file(path_, kMaxGatewayCacheBytes);
  if (!text) return {};
  return parse_gateway_cache(*text);
}

common::Status GatewayCacheFile::save(const std::vector<GatewayCacheEntry>& entries, const common::Time& now) {
  if (path_.empty()) return {};
  auto text = encode_gateway_cache(network_, now, entries);
  if (!text) return std::unexpected(text.error());
  // Encoding is done before the lock, so an encoding error leaves directory and file untouched. Of
  // two saves at once, the one that takes the lock last decides the content.
  std::lock_guard lock(save_mu_);
  if (auto made = common::make_directories(path_.parent_path(), 0755); !made) return made;
  return common::write_file_atomic(path_, common::as_bytes(*text), 0644);
}

}  // namespace tarvel::relay
