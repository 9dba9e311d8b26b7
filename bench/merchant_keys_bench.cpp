// The merchant service's key and login costs: the checks of an API-key request (the key found by
// its hash, rotation, policy, scope and address, the use stamped and counted; target: at least
// 3,000 a second), the same behind the request gate and the client address over kept-alive
// loopback connections from two client threads, and a dashboard login on one core (target: at most
// 250 ms), for an owner and for an address that has no user (which costs the same derivation).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/http_client.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/api_key_policy.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/api_keys.h"

namespace {

using namespace tarvel::merchant;

constexpr std::string_view kPassword = "correct horse battery staple";
// The key's address list; the loopback clients of the served benchmark come from its second entry.
constexpr std::string_view kAllowedIps = "203.0.113.7,127.0.0.1";

[[noreturn]] void give_up(const char* what, const common::Error& error) {
  std::fprintf(stderr, "merchant keys bench: %s: %s\n", what, error.message().c_str());
  std::abort();
}

// A service with one registered merchant, its first key (limited to kAllowedIps) and its owner,
// serving GET /api/v1/transfers/quote to callers with that key behind the gate; shared by every
// benchmark.
struct Workspace {
  common::testing::TempDir folder;
  std::unique_ptr<Service> service;
  Merchant merchant;
  std::string key;
  std::unique_ptr<common::http::Server> server;
};

Workspace& workspace() {
  static Workspace* shared = [] {
    auto* w = new Workspace;
    auto store = Store::open(w->folder.path() / "merchant.sqlite");
    if (!store) give_up("open", store.error());
    w->service = std::make_unique<Service>(Config{.allowed_hosts = "shop.example.com"}, std::move(*store));
    auto made = register_merchant(*w->service, "Bench");
    if (!made) give_up("register", made.error());
    w->merchant = made->merchant;
    w->key = std::string(made->api_key.plaintext.view());
    const APIKeyPolicy policy{.api_key_id = made->api_key.id, .scopes_csv = std::string(kFirstKeyScopes),
                              .allowed_ips_csv = std::string(kAllowedIps), .last_rotated_at = w->service->now()};
    if (auto limited = upsert_api_key_policy(w->service->store(), policy); !limited) give_up("policy", limited.error());
    auto owner = create_owner_for_merchant(*w->service, w->merchant, "owner@shop.example", kPassword, "Owner", true);
    if (!owner) give_up("owner", owner.error());
    const Service& service = *w->service;
    auto server = common::http::Server::start({}, [&service](common::http::Exchange& exchange) {
      const common::http::Request& request = exchange.request();
      if (gate_request(service, request) != GateVerdict::pass) {
        write_err(exchange, 403, kGateRefusal);
        return;
      }
      auto grant = authenticate_api_key_request(service.store(), request.headers.get("X-API-Key").value_or(""),
                                                request_ip(request, service.trusted_proxies()), "transfer.quote");
      if (!grant || !*grant) {
        write_err(exchange, 401, grant ? "unauthorized" : grant.error().message());
        return;
      }
      write_json(exchange, 200, std::map<std::string, std::string>{{"merchant_id", (*grant)->merchant.id}});
    });
    if (!server) give_up("server", server.error());
    w->server = std::move(*server);
    return w;
  }();
  return *shared;
}

void BM_MerchantAPIKeyRequestCheck(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    auto grant = authenticate_api_key_request(w.service->store(), w.key, "203.0.113.7", "transfer.quote");
    if (!grant || !*grant) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantAPIKeyRequestCheck);

void BM_MerchantAPIKeyRequest(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string url = "http://127.0.0.1:" + std::to_string(w.server->port()) + "/api/v1/transfers/quote";
  common::http::Client client;  // one kept-alive connection per thread
  common::http::ClientRequest request{.url = url};
  request.headers.add("Host", "shop.example.com");
  request.headers.add("X-API-Key", w.key);
  for (auto _ : state) {
    auto response = client.send(request);
    if (!response || response->status != 200) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantAPIKeyRequest)->Threads(2)->UseRealTime();

// Arg 1: the owner's address and password; arg 0: an address with no user.
void BM_MerchantLogin(benchmark::State& state) {
  Workspace& w = workspace();
  const bool known = state.range(0) == 1;
  const std::string_view email = known ? "Owner@Shop.Example" : "nobody@shop.example";
  for (auto _ : state) {
    auto merchant = merchant_by_login_email(*w.service, email);
    if (!merchant) give_up("look-up", merchant.error());
    auto user = authenticate_user_login(*w.service, merchant->value_or(w.merchant), email, kPassword, "");
    if (user.has_value() != known) {
      state.SkipWithError("unexpected outcome");
      break;
    }
  }
}
BENCHMARK(BM_MerchantLogin)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
