// The companion's vault: a login's password proof (210,000 PBKDF2-SHA256 rounds; target at most
// 150 ms on one core), the status report's 99th-percentile latency while 4 logins run at once
// (target at most 20 ms), and one QR code SVG of a full 134-byte payload (target at most 1 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/net.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/companion/qr_code.h"
#include "tarvel/companion/server.h"
#include "tarvel/companion/vault_crypto.h"

namespace {

namespace companion = tarvel::companion;
using Clock = std::chrono::steady_clock;

// Builds the vault record in memory, with no server or directory, from a fixed salt so that every
// run derives the same key. The email is set first because the verifier is computed from it as
// well as from the derived key.
companion::VaultFile registered_vault(std::string_view password) {
  companion::VaultFile vault;
  vault.email = "bench@x.com";
  const common::Bytes salt(companion::kVaultSaltSize, 9);
  vault.salt_b64 = common::Base64::standard().encode(salt);
  vault.verifier_b64 = common::Base64::standard().encode(
      companion::vault_verifier(companion::derive_vault_key(password, salt), vault.email));
  return vault;
}

// The record is built before the loop, so registration's own key derivation is not timed.
void BM_CompanionVaultLogin(benchmark::State& state) {
  const companion::VaultFile vault = registered_vault("bench password");
  for (auto _ : state) {
    auto key = companion::verify_vault_password(vault, "bench password");
    if (!key) state.SkipWithError("password refused");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_CompanionVaultLogin)->Unit(benchmark::kMillisecond);

// One request on a fresh connection; the whole answer read.
bool round_trip(std::uint16_t port, std::string_view request) {
  // Each call dials anew, so connection setup is part of the latency that the health benchmark
  // records.
  auto conn = common::net::dial("127.0.0.1", port, std::chrono::seconds(10));
  if (!conn || !(*conn)->write_all(common::as_bytes(request))) return false;
  common::Bytes chunk(16 * 1024);
  std::size_t total = 0;
  while (auto n = (*conn)->read_some(chunk)) total += *n;
  // Any byte received counts as an answer. The HTTP status is not looked at, so an error response
  // also returns true.
  return total > 0;
}

void BM_CompanionHealthDuringLogins(benchmark::State& state) {
  // Declared before the companion, so the directory is removed only after the companion has been
  // destroyed.
  common::testing::TempDir dir;
  ::setenv("TARVEL_COMPANION_VAULT_DIR", dir.path().c_str(), 1);
  // Port 0 lets the system pick a free port, which is read back below.
  auto started = companion::Companion::start({.listen = "127.0.0.1:0"});
  if (!started) return state.SkipWithError(started.error().message().c_str());
  const std::uint16_t port = (*started)->port();
  const auto post = [](std::string_view path, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
                       "close\r\nContent-Length: {}\r\n\r\n{}",
                       path, body.size(), body);
  };
  // The account has to exist before the login threads start using it.
  round_trip(port, post("/v1/vault/register", R"({"email":"bench@x.com","password":"bench password"})"));
  const std::string login = post("/v1/vault/login", R"({"email":"bench@x.com","password":"bench password"})");
  std::atomic<bool> running = true;
  std::vector<std::jthread> logins;
  for (int i = 0; i < 4; ++i) {
    // The threads hold references to the flag, port and request, all declared before the vector
    // and so destroyed after the threads are joined.
    logins.emplace_back([&] {
      while (running) round_trip(port, login);
    });
  }
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!round_trip(port, health)) state.SkipWithError("health failed");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The flag must drop before clear(), which joins the threads. They take no stop token, so a
  // jthread's own stop request would not end their loops.
  running = false;
  logins.clear();
  std::sort(millis.begin(), millis.end());
  // With 400 samples the index is 400 * 99 / 100 = 396, the 397th smallest, which leaves three
  // slower ones above it. The empty check keeps size() - 1 from wrapping.
  if (!millis.empty()) state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  ::unsetenv("TARVEL_COMPANION_VAULT_DIR");
}
// The iteration count is fixed so the percentile has a known sample size. Real time is used
// because this thread mostly waits on the socket.
BENCHMARK(BM_CompanionHealthDuringLogins)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompanionQrSvg(benchmark::State& state) {
  const std::string payload(companion::kQrMaxPayloadBytes, 'Q');
  for (auto _ : state) {
    auto svg = companion::qr_code_svg(payload);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_CompanionQrSvg)->Unit(benchmark::kMicrosecond);

}  // namespace
