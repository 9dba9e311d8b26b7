/*
 * Builds the node configuration by letting successive layers write over one Config object, so the
 * last layer to touch a field wins. The JSON layer binds field names to references into that
 * object, while environment variables and dotted keys share one table of setter functions. The
 * setters mostly store text as given; normalize then cleans the values whatever their source, and
 * validate judges the cleaned result. load only deals with the file and leaves the rest to
 * assemble, which returns either a complete valid configuration or an error.
 */
#include "tarvel/node/config/config.h"

#include <cstdlib>

#include "common/files.h"
#include "common/json_reader.h"
#include "common/strconv.h"
#include "common/strings.h"

namespace tarvel::config {
namespace {

using common::json::Fields;

// A configuration file is a few kilobytes; this bounds what a wrong path can make us read.
constexpr std::size_t kMaxConfigFileBytes = 16 << 20;

// ---- the file ----

common::Status decode_file(const boost::json::value& document, Config& c) {
  // Turns a function that binds fields into a decoder for one nested object. `fill` is captured by
  // value because the returned lambda outlives this call, while the Config it writes to is held by
  // reference. The path goes into Fields so that a nested error can name the full key, such as
  // storage.cache_mb.
  const auto section = [](auto fill) {
    return [fill](const boost::json::value& value, const std::string& path) {
      Fields fields(path);
      fill(fields);
      return fields.decode(value);
    };
  };
  // A section or field missing from the document leaves its default in place.
  return Fields()
      .record("chain", section([&](Fields& f) { f.text("network", c.chain.network).text("datadir", c.chain.data_dir); }))
      .record("p2p", section([&](Fields& f) {
                f.texts("relay", c.p2p.relay)
                    .boolean("relay_auto", c.p2p.relay_auto)
                    .texts("relay_bootstrap", c.p2p.relay_bootstrap)
                    .int64("relay_port_min", c.p2p.relay_port_min)
                    .int64("relay_port_max", c.p2p.relay_port_max)
                    .boolean("relay_prefer_443", c.p2p.relay_prefer_443)
                    .boolean("relay_insecure_skip_verify", c.p2p.relay_insecure_skip_verify)
                    .text("advertise", c.p2p.advertise)
                    .int64("tx_rate_limit_per_s", c.p2p.tx_rate_limit_per_s)
                    .int64("tx_rate_burst", c.p2p.tx_rate_burst);
              }))
      .record("storage", section([&](Fields& f) {
                f.text("backend", c.storage.backend)
                    .text("path", c.storage.path)
                    .int64("cache_mb", c.storage.cache_mb)
                    .text("sync", c.storage.sync);
              }))
      .record("metrics", section([&](Fields& f) {
                f.boolean("enable", c.metrics.enable).text("listen", c.metrics.listen);
              }))
      .record("mempool", section([&](Fields& f) { f.uint64("max_bytes", c.mempool.max_bytes); }))
      .decode(document);
}

common::Status apply_file(std::string_view text, Config& c) {
  auto document = common::json::parse(text);
  if (!document) return common::wrapf(document.error(), "parse config file");
  // On failure assemble drops the whole Config, so nothing written before the error gets out.
  if (auto decoded = decode_file(*document, c); !decoded) return common::wrapf(decoded.error(), "parse config file");
  return {};
}

// ---- variables and dotted keys ----

// Unparsable numbers leave the field as it is.
void set_int(std::int64_t& field, std::string_view text) {
  // The text is not trimmed here: " 64" fails to parse and leaves the old value. Settings that
  // tolerate spaces trim before calling.
  if (auto v = common::parse_int(text, 10, 64)) field = *v;
}

void set_uint(std::uint64_t& field, std::string_view text) {
  // Both "-1" and 18446744073709551616, one past the largest value, leave the field alone.
  if (auto v = common::parse_uint(text, 10, 64)) field = *v;
}

// The metrics switch has its own, shorter list of true words than parse_bool, and no false list.
bool metrics_enabled(std::string_view text) {
  const std::string word = common::to_lower(common::trim_space(text));
  // Any other word, even a misspelt one, switches metrics off, including when the file had turned
  // them on.
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

struct Setting {
  std::string_view key;
  std::string_view variable;
  // A plain function pointer suffices because the table's lambdas capture nothing, which also lets
  // the table be constexpr.
  void (*apply)(Config&, std::string_view text);
};

// The one table behind both applyEnv and applyCLI: a dotted key is parsed exactly like its variable.
// The transaction-rate variable lacks the "_PER_S" of its key.
constexpr Setting kSettings[] = {
    {"chain.network", "TARVEL_CHAIN_NETWORK", [](Config& c, std::string_view t) { c.chain.network = t; }},
    {"chain.datadir", "TARVEL_CHAIN_DATADIR", [](Config& c, std::string_view t) { c.chain.data_dir = t; }},
    {"storage.backend", "TARVEL_STORAGE_BACKEND", [](Config& c, std::string_view t) { c.storage.backend = t; }},
    {"storage.path", "TARVEL_STORAGE_PATH", [](Config& c, std::string_view t) { c.storage.path = t; }},
    {"storage.cache_mb", "TARVEL_STORAGE_CACHE_MB", [](Config& c, std::string_view t) { set_int(c.storage.cache_mb, t); }},
    {"storage.sync", "TARVEL_STORAGE_SYNC", [](Config& c, std::string_view t) { c.storage.sync = t; }},
    {"metrics.enable", "TARVEL_METRICS_ENABLE", [](Config& c, std::string_view t) { c.metrics.enable = metrics_enabled(t); }},
    {"metrics.listen", "TARVEL_METRICS_LISTEN", [](Config& c, std::string_view t) { c.metrics.listen = t; }},
    {"mempool.max_bytes", "TARVEL_MEMPOOL_MAX_BYTES",
     [](Config& c, std::string_view t) { set_uint(c.mempool.max_bytes, common::trim_space(t)); }},
    {"p2p.relay", "TARVEL_P2P_RELAY", [](Config& c, std::string_view t) { c.p2p.relay = split_csv(t); }},
    {"p2p.relay_auto", "TARVEL_P2P_RELAY_AUTO",
     [](Config& c, std::string_view t) { c.p2p.relay_auto = parse_bool(t, c.p2p.relay_auto); }},
    {"p2p.relay_bootstrap", "TARVEL_P2P_RELAY_BOOTSTRAP",
     [](Config& c, std::string_view t) { c.p2p.relay_bootstrap = split_csv(t); }},
    {"p2p.relay_port_min", "TARVEL_P2P_RELAY_PORT_MIN", [](Config& c, std::string_view t) { set_int(c.p2p.relay_port_min, t); }},
    {"p2p.relay_port_max", "TARVEL_P2P_RELAY_PORT_MAX", [](Config& c, std::string_view t) { set_int(c.p2p.relay_port_max, t); }},
    {"p2p.relay_prefer_443", "TARVEL_P2P_RELAY_PREFER_443",
     [](Config& c, std::string_view t) { c.p2p.relay_prefer_443 = parse_bool(t, c.p2p.relay_prefer_443); }},
    {"p2p.relay_insecure_skip_verify", "TARVEL_P2P_RELAY_INSECURE_SKIP_VERIFY",
     [](Config& c, std::string_view t) {
       c.p2p.relay_insecure_skip_verify = parse_bool(t, c.p2p.relay_insecure_skip_verify);
     }},
    {"p2p.advertise", "TARVEL_P2P_ADVERTISE", [](Config& c, std::string_view t) { c.p2p.advertise = common::trim_space(t); }},
    {"p2p.tx_rate_limit_per_s", "TARVEL_P2P_TX_RATE_LIMIT",
     [](Config& c, std::string_view t) { set_int(c.p2p.tx_rate_limit_per_s, common::trim_space(t)); }},
    {"p2p.tx_rate_burst", "TARVEL_P2P_TX_RATE_BURST",
     [](Config& c, std::string_view t) { set_int(c.p2p.tx_rate_burst, common::trim_space(t)); }},
};

void apply_env(const Environment& env, Config& c) {
  // Each entry writes a field of its own, so the order of the table does not affect the result.
  for (const auto& setting : kSettings) {
    const auto text = env(setting.variable);
    // A variable set to the empty string counts as not set, so it cannot clear a value from the
    // file.
    if (text && !text->empty()) setting.apply(c, *text);
  }
}

void apply_keys(const Keys& keys, Config& c) {
  for (const auto& setting : kSettings) {
    // The map's transparent comparator allows lookup by string_view without building a string.
    // Keys that the table does not list are never looked at.
    const auto found = keys.find(setting.key);
    if (found != keys.end() && !found->second.empty()) setting.apply(c, found->second);
  }
}

// ---- normalisation and validation ----

void normalize(Config& c) {
  // Lower-casing happens here and not in the setters, so values from the file get the same
  // treatment as variables and keys.
  c.chain.network = common::to_lower(common::trim_space(c.chain.network));
  c.storage.backend = common::to_lower(common::trim_space(c.storage.backend));
  c.storage.sync = common::to_lower(common::trim_space(c.storage.sync));
  // This comparison relies on the cleaned values above: "MAINNET " with "FAST" also ends as
  // "normal" with the flag set.
  if (c.chain.network == "mainnet" && c.storage.sync == "fast") {
    c.storage.sync = "normal";
    c.storage.sync_forced = true;
  }
  // Variables and keys arrive trimmed, but a value from the file does not. The copy is built
  // first, so the assignment does not read from the string it overwrites.
  c.p2p.advertise = std::string(common::trim_space(c.p2p.advertise));
}

common::Status validate(const Config& c) {
  // The checks compare exact lower-case words, so they depend on normalize having run.
  if (c.chain.network != "mainnet") return common::fail("invalid chain.network: {}", common::quote(c.chain.network));
  if (c.storage.backend != "filekv" && c.storage.backend != "lsm") {
    return common::fail("invalid storage.backend: {}", common::quote(c.storage.backend));
  }
  if (c.storage.sync != "fast" && c.storage.sync != "safe" && c.storage.sync != "normal") {
    return common::fail("invalid storage.sync: {}", common::quote(c.storage.sync));
  }
  if (c.storage.cache_mb < 0) return common::fail("invalid storage.cache_mb: {}", c.storage.cache_mb);
  if (c.p2p.tx_rate_limit_per_s < 0 || c.p2p.tx_rate_burst < 0) return common::fail("invalid p2p tx rate limits");
  // Equal bounds pass, giving a range of one port.
  if (c.p2p.relay_port_min < 0 || c.p2p.relay_port_max < 0 || c.p2p.relay_port_max < c.p2p.relay_port_min) {
    return common::fail("invalid p2p relay port range: {}..{}", c.p2p.relay_port_min, c.p2p.relay_port_max);
  }
  return {};
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // The value is copied because the storage behind getenv may change after a later change to the
    // environment.
    return std::string(value);
  };
}

std::vector<std::string> split_csv(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    // When no comma is left, `comma` is npos and substr takes all the remaining text, so the last
    // piece needs no separate code. For " a , ,b," the pieces are "a", "", "b" and "", of which
    // "a" and "b" are kept.
    const std::string_view piece = common::trim_space(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

bool parse_bool(std::string_view text, bool current) {
  const std::string word = common::to_lower(common::trim_space(text));
  if (word == "1" || word == "y" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "n" || word == "no" || word == "off" || word == "false") return false;
  // An unknown word such as "maybe" keeps the earlier layer's choice instead of turning the switch
  // off.
  return current;
}

common::Result<Config> load(std::string_view path, const Keys& keys, const Environment& env) {
  // Blank is tested on a trimmed copy, but the path opened below is the untrimmed one.
  if (common::trim_space(path).empty()) return assemble(std::nullopt, keys, env);
  auto text = common::read_file(std::filesystem::path(path), kMaxConfigFileBytes);
  if (!text) return common::wrapf(text.error(), "read config file");
  return assemble(*text, keys, env);
}

common::Result<Config> assemble(std::optional<std::string_view> file_text, const Keys& keys, const Environment& env) {
  Config c;
  // Nullopt skips this layer, while an empty file is still handed to the parser.
  if (file_text) {
    if (auto applied = apply_file(*file_text, c); !applied) return std::unexpected(applied.error());
  }
  apply_env(env, c);
  // Keys must come after variables, since a later write replaces an earlier one.
  apply_keys(keys, c);
  // Must run before validate, which would otherwise refuse a value like " FileKV ".
  normalize(c);
  if (auto valid = validate(c); !valid) return std::unexpected(valid.error());
  return c;
}

}  // namespace tarvel::config
