// The node configuration from a file and from its variables and dotted keys. The input is the
// file's text, a zero byte, and then lines "NAME=value": names beginning with TARVEL_ are
// environment variables, others dotted keys (an input without a zero byte has no file). Whatever
// it is given, load() either fails with one of its texts or returns a configuration that passes
// its own checks, and the same input always gives the same answer.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "tarvel/node/config/config.h"

namespace {

using tarvel::config::Config;

struct Sources {
  std::optional<std::string_view> file;
  std::map<std::string, std::string, std::less<>> env;
  tarvel::config::Keys keys;
};

Sources split(std::string_view input) {
  Sources sources;
  const std::size_t zero = input.find('\0');
  if (zero != std::string_view::npos) {
    sources.file = input.substr(0, zero);
    input.remove_prefix(zero + 1);
  }
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(line.substr(0, equals));
    const std::string value(line.substr(equals + 1));
    (name.starts_with("TARVEL_") ? sources.env[name] : sources.keys[name]) = value;
  }
  return sources;
}

bool same(const Config& a, const Config& b) {
  return a.chain.network == b.chain.network && a.chain.data_dir == b.chain.data_dir && a.p2p.relay == b.p2p.relay &&
         a.p2p.relay_auto == b.p2p.relay_auto && a.p2p.relay_bootstrap == b.p2p.relay_bootstrap &&
         a.p2p.relay_port_min == b.p2p.relay_port_min && a.p2p.relay_port_max == b.p2p.relay_port_max &&
         a.p2p.relay_prefer_443 == b.p2p.relay_prefer_443 &&
         a.p2p.relay_insecure_skip_verify == b.p2p.relay_insecure_skip_verify && a.p2p.advertise == b.p2p.advertise &&
         a.p2p.tx_rate_limit_per_s == b.p2p.tx_rate_limit_per_s && a.p2p.tx_rate_burst == b.p2p.tx_rate_burst &&
         a.storage.backend == b.storage.backend && a.storage.path == b.storage.path &&
         a.storage.cache_mb == b.storage.cache_mb && a.storage.sync == b.storage.sync &&
         a.storage.sync_forced == b.storage.sync_forced && a.metrics.enable == b.metrics.enable &&
         a.metrics.listen == b.metrics.listen && a.mempool.max_bytes == b.mempool.max_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sources sources = split(tarvel::fuzz::FuzzInput::text({data, size}));
  const tarvel::config::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = sources.env.find(name);
    if (found == sources.env.end()) return std::nullopt;
    return found->second;
  };
  auto first = tarvel::config::assemble(sources.file, sources.keys, env);
  auto second = tarvel::config::assemble(sources.file, sources.keys, env);
  FUZZ_CHECK(first.has_value() == second.has_value());
  if (!first) {
    const std::string& text = first.error().message();
    FUZZ_CHECK(text == second.error().message());
    FUZZ_CHECK(text.starts_with("parse config file: ") || text.starts_with("invalid "));
    return 0;
  }
  FUZZ_CHECK(same(*first, *second));
  const Config& c = *first;
  FUZZ_CHECK(c.chain.network == "mainnet");
  FUZZ_CHECK(c.storage.backend == "lsm" || c.storage.backend == "filekv");
  FUZZ_CHECK(c.storage.sync == "safe" || c.storage.sync == "normal");  // "fast" is never left on mainnet
  FUZZ_CHECK(c.storage.cache_mb >= 0 && c.p2p.tx_rate_limit_per_s >= 0 && c.p2p.tx_rate_burst >= 0);
  FUZZ_CHECK(0 <= c.p2p.relay_port_min && c.p2p.relay_port_min <= c.p2p.relay_port_max);
  if (!sources.file) {  // lists from a file are taken as they are; from the comma lists, never a blank entry
    for (const auto* list : {&c.p2p.relay, &c.p2p.relay_bootstrap}) {
      for (const std::string& entry : *list) FUZZ_CHECK(!entry.empty() && entry.find(',') == std::string::npos);
    }
  }
  return 0;
}
