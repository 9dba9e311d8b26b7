/*
 * Creates Dilithium2 key pairs, signs seed manifests built from a JSON config, and serves such a
 * manifest over HTTP. Signing once and serving share the same steps: read the config, build the
 * manifest with the private key, and turn it into indented JSON. The server keeps its result as an
 * immutable snapshot behind a shared pointer; requests read that snapshot, and a reload builds a
 * new one and swaps it in. The commands report failures on the error stream and return 2.
 */
#include "tarvel/cli/seed_manifest_commands.h"

#include <fmt/ostream.h>

#include <map>
#include <thread>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/loopback.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/crypto/dilithium2.h"

namespace tarvel::cli {

namespace {

namespace d2 = primitives::dilithium2;

constexpr std::string_view kPrivateKeyFile = "dilithium2_private.hex";
constexpr std::string_view kPublicKeyFile = "dilithium2_public.hex";
// Default for -reload-token-env, so the token can come from this variable when no option names
// another source.
constexpr std::string_view kReloadTokenEnv = "TARVEL_RELOAD_TOKEN";

int fatal(const CommandIo& io, std::string_view text) {
  fmt::print(io.err, "{}\n", text);
  return 2;
}

// Lower-case hex of `bytes` and a newline, in zeroing memory (it may be a private key).
common::SecretBytes hex_line(common::ByteSpan bytes) {
  // Two digits per byte plus the newline: 3 bytes take 7 characters, of which the first 6 are
  // digits.
  common::SecretBytes text(2 * bytes.size() + 1);
  std::span<char> chars(reinterpret_cast<char*>(text.data()), text.size());
  common::to_hex_into(bytes, chars.first(2 * bytes.size()));
  chars.back() = '\n';
  return text;
}

// Key files are written whole (temporary file, sync, rename); without `force` a file of that
// name that appeared meanwhile is never replaced.
common::Status write_key_file(const std::filesystem::path& path, common::ByteSpan content, bool force) {
  return force ? common::write_file_atomic(path, content, 0600) : common::create_file_durably(path, content, 0600);
}

// Both the signing command and the server use this text, so a written file and a served body have
// the same layout and final newline.
std::string manifest_document(const p2p::SignedSeedManifest& manifest) {
  return *common::to_json(manifest, common::JsonStyle::indented) + "\n";
}

common::http::Response text_answer(unsigned status, std::string_view text) {
  common::http::Response response{.status = status, .body = std::string(text) + "\n"};
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace

// Checks for existing files before making the keys, then writes the private key first and the
// public key second. A failure at any step ends the command with 2.
int cmd_seed_manifest_keygen(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("seed-manifest-keygen");
  std::string out;
  bool force = false;
  flags.string_var(&out, "out", "./seed-manifest-keys", "output directory");
  flags.bool_var(&force, "force", false, "overwrite existing files");
  // A value here means the command is over, and it becomes the exit code; otherwise the options
  // are filled in and work goes on.
  if (auto status = parse_flags(flags, args, io)) return *status;

  const std::filesystem::path dir(out);
  if (auto made = common::make_directories(dir, 0700); !made) return fatal(io, made.error().message());
  const std::filesystem::path private_path = dir / kPrivateKeyFile;
  const std::filesystem::path public_path = dir / kPublicKeyFile;
  if (!force) {
    // Both names are checked before anything is written. Without this, an existing public key
    // would be noticed only after a new private key had been stored beside it, leaving two halves
    // that do not match.
    for (const auto& path : {private_path, public_path}) {
      std::error_code ignored;
      // symlink_status does not follow links, so a dangling link also counts as existing. A path
      // that cannot be examined passes as absent here, and the later create call has the last
      // word.
      if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
        return fatal(io, fmt::format("refusing to overwrite existing file: {}", path.string()));
      }
    }
  }
  const d2::KeyPair pair = crypto::dilithium2_keygen();
  // The spans point into `pair`, which therefore has to outlive the loop.
  for (const auto& [path, bytes] : {std::pair{private_path, pair.secret_key.span()},
                                    std::pair{public_path, common::ByteSpan(pair.public_key)}}) {
    if (auto written = write_key_file(path, hex_line(bytes).span(), force); !written) {
      // Reached when the file appeared after the check above; the message is the same, so the
      // caller sees one kind of refusal.
      if (written.error().is(common::kExistError)) {
        return fatal(io, fmt::format("refusing to overwrite existing file: {}", path.string()));
      }
      return fatal(io, written.error().message());
    }
  }
  fmt::print(io.out, "private={}\npublic={}\n", private_path.string(), public_path.string());
  // The file names are spelled out here, so this text has to change together with kPrivateKeyFile
  // and kPublicKeyFile.
  fmt::print(io.out, "Keep dilithium2_private.hex offline; publish only dilithium2_public.hex.\n");
  return 0;
}

int cmd_seed_manifest_sign(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("seed-manifest-sign");
  std::string config_path, key_file, key_hex, out;
  flags.string_var(&config_path, "config", "", "JSON config file containing network, ttl/expires_at, seeds/operators");
  flags.string_var(&key_file, "privkey-file", "", "path to Dilithium2 private key hex");
  flags.string_var(&key_hex, "privkey-hex", "", "inline Dilithium2 private key hex");
  flags.string_var(&out, "out", "./seed-manifest.json", "output path");
  if (auto status = parse_flags(flags, args, io)) return *status;

  if (common::trim_space(config_path).empty()) return fatal(io, "-config is required");
  auto config = read_seed_manifest_config(std::string(common::trim_space(config_path)));
  if (!config) return fatal(io, config.error().message());
  auto key = load_dilithium2_private_key(key_hex, key_file);
  // Wiped before the result is looked at, so the inline key text is cleared on the failure path as
  // well as on success.
  common::secure_zero(key_hex.data(), key_hex.size());
  if (!key) return fatal(io, key.error().message());
  auto manifest = build_manifest_from_config(key->span(), *config);
  if (!manifest) return fatal(io, manifest.error().message());
  // World-readable, unlike the 0600 key files, because a manifest is meant to be published.
  if (auto written = common::write_file_atomic(out, common::as_bytes(manifest_document(*manifest)), 0644); !written) {
    return fatal(io, written.error().message());
  }
  fmt::print(io.out, "wrote signed manifest: {}\n", out);
  return 0;
}

// Sets up the server in a fixed order: token rule, public key, first manifest, then the listener.
// A failure at any step returns the error and no server, so a bad config or key shows at start and
// not at the first request.
common::Result<std::unique_ptr<SeedManifestServer>> SeedManifestServer::start(Options options,
                                                                              const common::Clock& clock) {
  // Trimmed before the check below, so a token of blanks counts as none; " abc " becomes "abc",
  // matching the trimming that reload() does on the presented token.
  options.reload_token = std::string(common::trim_space(options.reload_token));
  // Without a token anyone who reaches the port could make the server re-read and re-sign.
  if (options.reload_token.empty() && !common::net::is_loopback_addr(options.listen)) {
    return common::fail("-reload-token is required when listening on a non-loopback address");
  }
  std::unique_ptr<SeedManifestServer> server(new SeedManifestServer(std::move(options), clock));
  auto public_key = crypto::dilithium2_pub_from_priv(server->options_.private_key.span());
  if (!public_key) return common::fail(public_key.error());
  // Has to be set before build(), which copies it into the snapshot.
  server->public_key_hex_ = common::to_hex(*public_key);
  auto first = server->build();
  if (!first) return common::fail(first.error());
  // Stored before the listener starts, because serve() dereferences the snapshot without a null
  // check.
  server->current_.store(std::move(*first));
  common::http::ServerOptions http_options;
  http_options.listen = server->options_.listen;
  auto http = common::http::Server::start(http_options,
                                          [raw = server.get()](common::http::Exchange& exchange) { raw->serve(exchange); });
  if (!http) return common::fail(http.error());
  server->http_ = std::move(*http);
  return server;
}

SeedManifestServer::~SeedManifestServer() {
  // Stopped first, while the members that the handler reads still exist. http_ is empty when
  // start() gave up before listening.
  if (http_) http_->stop();
}

std::string SeedManifestServer::address() const { return http_->address(); }
std::uint16_t SeedManifestServer::port() const { return http_->port(); }

// Reads the config file anew on each call and signs with the key held in the options. It leaves
// current_ alone, so a failed build cannot disturb what is being served.
common::Result<std::shared_ptr<const CurrentManifest>> SeedManifestServer::build() const {
  auto config = read_seed_manifest_config(options_.config_path);
  if (!config) return common::fail(config.error());
  auto manifest = build_manifest_from_config(options_.private_key.span(), *config, clock_);
  if (!manifest) return common::fail(manifest.error());
  // The text has to be made before the manifest is moved into the snapshot below.
  std::string raw = manifest_document(*manifest);
  return std::make_shared<const CurrentManifest>(CurrentManifest{.manifest = std::move(*manifest),
                                                                 .raw = std::move(raw),
                                                                 .loaded_at = clock_.now().utc(),
                                                                 .config = std::move(*config),
                                                                 .public_key_hex = public_key_hex_});
}

void SeedManifestServer::serve(common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  // Handled before the snapshot is loaded, since a reload replaces it.
  if (request.path == "/-/reload") {
    (void)exchange.respond(reload(request));
    return;
  }
  // Loaded once per request: the headers and body come from the same snapshot even if a reload
  // swaps it meanwhile, and the shared pointer keeps the old one alive until the answer is built.
  const std::shared_ptr<const CurrentManifest> current = current_.load();
  common::http::Response response;
  if (request.path == "/seed-manifest.json") {
    // Zero or a negative setting falls back to 60 seconds; 300 gives "public, max-age=300".
    const std::int64_t max_age = current->config.cache_control_max_age > 0 ? current->config.cache_control_max_age : 60;
    response.headers.set("Content-Type", "application/json");
    response.headers.set("Cache-Control", fmt::format("public, max-age={}", max_age));
    response.body = current->raw;
  } else if (request.path == "/public-key") {
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = current->public_key_hex + "\n";
  } else if (request.path == "/healthz") {
    // "ok" says whether the manifest has any seeds; with none it is false and seed_count is 0.
    common::JsonWriter writer;
    writer.begin_object()
        .field("loaded_at", common::format_rfc3339(current->loaded_at))
        .field("network", current->manifest.network)
        .field("ok", !current->manifest.seeds.empty())
        .field("public_key", current->public_key_hex)
        .field("seed_count", current->manifest.seeds.size())
        .field("sequence", current->manifest.sequence)
        .end_object();
    response.headers.set("Content-Type", "application/json");
    response.body = *writer.finish() + "\n";
  } else {
    response = text_answer(404, "404 page not found");
  }
  (void)exchange.respond(std::move(response));
}

// Checks the method first (405), then the token (403), then rebuilds (500 on failure, 204 on
// success). No config is read or signed for a refused request.
common::http::Response SeedManifestServer::reload(const common::http::Request& request) {
  if (request.method != "POST") return text_answer(405, "method not allowed");
  // An empty token skips the check; start() allows that only for a loopback address.
  if (!options_.reload_token.empty()) {
    std::string_view presented = request.headers.get("Authorization").value_or("");
    // The prefix is optional: "Bearer abc" and "abc" both present "abc". A missing header presents
    // an empty string, whose length cannot equal that of a configured token.
    if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
    presented = common::trim_space(presented);
    const std::string_view token = options_.reload_token;
    const bool same_length = presented.size() == token.size();
    // Equal lengths are compared without an early exit, so timing does not reveal the token.
    const bool same = same_length && primitives::ct::equal_mask(common::as_bytes(presented), common::as_bytes(token)) != 0;
    if (!same) return text_answer(403, "forbidden");
  }
  auto rebuilt = build();
  if (!rebuilt) return text_answer(500, rebuilt.error().message());
  // Swapped only after a full build, so after a failed reload the previous manifest goes on being
  // served.
  current_.store(std::move(*rebuilt));
  return {.status = 204};
}

// Returns only when parsing ends the command or setup fails; once the server is up, the final loop
// keeps this frame, and with it the server, alive.
int cmd_seed_manifest_serve(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("seed-manifest-serve");
  std::string listen, config_path, key_file;
  SecretFlag reload_token;
  flags.string_var(&listen, "listen", "127.0.0.1:28666", "HTTP listen address");
  flags.string_var(&config_path, "config", "", "JSON config file containing network, ttl/expires_at, seeds/operators");
  flags.string_var(&key_file, "privkey-file", "", "path to Dilithium2 private key hex");
  reload_token.register_with(flags, "reload-token", std::string(kReloadTokenEnv), "optional bearer token for POST /-/reload");
  if (auto status = parse_flags(flags, args, io)) return *status;

  if (common::trim_space(config_path).empty()) return fatal(io, "-config is required");
  // This command has no inline key option, so the key can come only from -privkey-file.
  auto key = load_dilithium2_private_key("", key_file);
  if (!key) return fatal(io, key.error().message());
  auto token = reload_token.resolve(params::process_env());
  if (!token) return fatal(io, token.error().message());
  auto server = SeedManifestServer::start({.listen = listen,
                                           .config_path = std::string(common::trim_space(config_path)),
                                           .private_key = std::move(*key),
                                           .reload_token = std::string(secret_text(*token))});
  if (!server) return fatal(io, server.error().message());
  fmt::print(io.out, "seed manifest endpoint listening on http://{}/seed-manifest.json\n", listen);
  // The loop below never returns, so without the flush a buffered start message could stay unseen.
  io.out.flush();
  // Serves until the process is ended.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tarvel::cli
