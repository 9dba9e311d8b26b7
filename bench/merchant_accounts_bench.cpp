// The merchant service's account costs: one password hash at its full 260,000 rounds (target: at
// most 200 ms on one core), and dashboard requests that pass the request gate and a session guard
// over kept-alive loopback connections from two client threads (target: at least 2,000 a second).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/http_client.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/users.h"

namespace {

using namespace tarvel::merchant;

void BM_MerchantPasswordHash(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = derive_password_hash("correct horse battery staple", "000102030405060708090a0b0c0d0e0f");
    if (!hash) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_MerchantPasswordHash)->Unit(benchmark::kMillisecond);

// A service with one merchant, one viewer and its session, serving GET /api/v1/wallets behind the
// gate and require_permission("wallet.read"); shared by every thread of the benchmark.
struct GuardedServer {
  common::testing::TempDir folder;
  std::unique_ptr<Service> service;
  std::unique_ptr<common::http::Server> server;
  std::string token;
};

[[noreturn]] void give_up(const char* what, const common::Error& error) {
  std::fprintf(stderr, "merchant accounts bench: %s: %s\n", what, error.message().c_str());
  std::abort();
}

GuardedServer& guarded_server() {
  static GuardedServer* shared = [] {
    auto* s = new GuardedServer;
    auto store = Store::open(s->folder.path() / "merchant.sqlite");
    if (!store) give_up("open", store.error());
    s->service = std::make_unique<Service>(Config{.allowed_hosts = "shop.example.com"}, std::move(*store));
    const common::Time now = s->service->now();
    const Merchant merchant{
        .id = "mrc_bench", .name = "Bench", .state = "active", .created_at = now, .updated_at = now};
    const User viewer{.id = "usr_bench", .merchant_id = merchant.id, .email = "viewer@shop.example", .role = "viewer",
                      .state = "active", .created_at = now, .updated_at = now};
    if (auto made = create_merchant(s->service->store(), merchant); !made) give_up("merchant", made.error());
    if (auto made = create_user(s->service->store(), "hash", "salt", "", viewer); !made) give_up("user", made.error());
    auto session = create_user_session(*s->service, viewer, common::http::Request{});
    if (!session) give_up("session", session.error());
    s->token = std::string(session->token.view());
    const Service& service = *s->service;
    auto server = common::http::Server::start({}, [&service](common::http::Exchange& exchange) {
      if (gate_request(service, exchange.request()) != GateVerdict::pass) {
        write_err(exchange, 403, kGateRefusal);
        return;
      }
      if (const auto auth = require_permission(service, exchange, "wallet.read")) {
        write_json(exchange, 200, std::map<std::string, std::string>{{"merchant_id", auth->merchant.id}});
      }
    });
    if (!server) give_up("server", server.error());
    s->server = std::move(*server);
    return s;
  }();
  return *shared;
}

void BM_MerchantSessionGuardedRequest(benchmark::State& state) {
  GuardedServer& shared = guarded_server();
  const std::string url = "http://127.0.0.1:" + std::to_string(shared.server->port()) + "/api/v1/wallets";
  common::http::Client client;  // one kept-alive connection per thread
  common::http::ClientRequest request{.url = url};
  request.headers.add("Host", "shop.example.com");
  request.headers.add("Cookie", std::string(kSessionCookie) + "=" + shared.token);
  for (auto _ : state) {
    auto response = client.send(request);
    if (!response || response->status != 200) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantSessionGuardedRequest)->Threads(2)->UseRealTime();

}  // namespace
