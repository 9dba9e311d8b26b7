#pragma once
// The seed-manifest tools: "seed-manifest-keygen" (the Dilithium2 key pair), "seed-manifest-sign"
// (a configuration into a signed manifest file) and "seed-manifest-serve" (the manifest over HTTP,
// re-signed from its configuration on an authorised POST /-/reload). Failures of these commands
// print one line on the error stream and end with status 2.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/secret.h"
#include "tarvel/cli/command.h"
#include "tarvel/cli/seed_manifest_config.h"

namespace tarvel::cli {

int cmd_seed_manifest_keygen(std::span<const std::string> args, const CommandIo& io);
int cmd_seed_manifest_sign(std::span<const std::string> args, const CommandIo& io);
int cmd_seed_manifest_serve(std::span<const std::string> args, const CommandIo& io);

// The manifest a server publishes: the signed document, the exact bytes served, when and from
// what it was built, and the public key. Immutable once built.
struct CurrentManifest {
  p2p::SignedSeedManifest manifest{};
  std::string raw{};  // two-space JSON with a closing newline
  common::Time loaded_at{};
  SeedManifestConfig config{};
  std::string public_key_hex{};
};

// The manifest endpoint. Handlers load the current record once and answer from it alone, so the
// bytes, the health fields and the Cache-Control of one answer always belong together; a reload
// builds a whole new record and swaps it in atomically (the last reload stored wins).
// Threading: every method may be called from any thread.
class SeedManifestServer {
 public:
  struct Options {
    std::string listen = "127.0.0.1:28666";
    std::filesystem::path config_path{};
    common::SecretBytes private_key{};
    // Trimmed; empty accepts any reload, which only a loopback listener may allow.
    std::string reload_token{};
  };

  // Derives the public key, builds the first manifest and listens. Errors: "-reload-token is
  // required when listening on a non-loopback address", the key's, the configuration's, the
  // builder's, the listener's.
  static common::Result<std::unique_ptr<SeedManifestServer>> start(Options options,
                                                                   const common::Clock& clock = common::real_clock());
  ~SeedManifestServer();

  std::string address() const;
  std::uint16_t port() const;
  std::shared_ptr<const CurrentManifest> current() const { return current_.load(); }

 private:
  SeedManifestServer(Options options, const common::Clock& clock) : options_(std::move(options)), clock_(clock) {}
  common::Result<std::shared_ptr<const CurrentManifest>> build() const;
  void serve(common::http::Exchange& exchange);
  common::http::Response reload(const common::http::Request& request);

  const Options options_;
  const common::Clock& clock_;
  std::string public_key_hex_{};
  std::atomic<std::shared_ptr<const CurrentManifest>> current_;
  std::unique_ptr<common::http::Server> http_;
};

}  // namespace tarvel::cli
