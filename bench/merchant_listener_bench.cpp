// The merchant service's listener as merchantd serves it (rate limiter, host and origin gate, body
// limit, routes), from eight client threads over kept-alive loopback connections, each request
// from a client address of its own by X-Forwarded-For (so the per-client limits count but never
// refuse). Targets, on two cores (taskset -c 2,3): GET /livez at least 5,000 requests a second;
// GET /api/v1/runtime with an API key (the key's checks and one node call) at least 1,500.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/node/rpc/server.h"

namespace {

using namespace tarvel::merchant;

[[noreturn]] void give_up(const char* what, const common::Error& error) {
  std::fprintf(stderr, "merchant listener bench: %s: %s\n", what, error.message().c_str());
  std::abort();
}

// A node answering "getblockcount", and the service in front of it with one merchant and its
// first key, served as merchantd serves it; shared by every benchmark.
struct Listener {
  common::testing::TempDir folder;
  std::unique_ptr<tarvel::rpc::Server> node;
  std::unique_ptr<Service> service;
  std::string key;
  std::unique_ptr<common::http::Server> server;
};

Listener& listener() {
  static Listener* shared = [] {
    auto* l = new Listener;
    tarvel::rpc::MethodTable methods;
    methods["getblockcount"] = {tarvel::rpc::Access::both,
                                [](common::json_view::Value) -> tarvel::rpc::MethodResult { return "123456"; }};
    l->node = std::make_unique<tarvel::rpc::Server>(tarvel::rpc::ServerConfig{.addr = "127.0.0.1:0"}, std::move(methods));
    if (auto started = l->node->start(); !started) give_up("node", started.error());
    auto store = Store::open(l->folder.path() / "merchant.sqlite");
    if (!store) give_up("open", store.error());
    Config config{.rpc_url = fmt::format("http://127.0.0.1:{}/", l->node->port()), .allowed_hosts = "shop.example"};
    apply_defaults(config);
    l->service = std::make_unique<Service>(std::move(config), std::move(*store));
    auto made = register_merchant(*l->service, "Bench");
    if (!made) give_up("register", made.error());
    l->key = std::string(made->api_key.plaintext.view());
    auto server = common::http::Server::start({}, service_handler(*l->service));
    if (!server) give_up("server", server.error());
    l->server = std::move(*server);
    return l;
  }();
  return *shared;
}

// Requests `path` from this thread's connection, each time from the next client address of the
// thread's own range, until the benchmark ends; every answer must be 200.
void serve_requests(benchmark::State& state, std::string_view path, bool with_key) {
  Listener& l = listener();
  const std::string url = fmt::format("http://127.0.0.1:{}{}", l.server->port(), path);
  common::http::Client client;  // one kept-alive connection per thread
  std::uint32_t n = 0;
  for (auto _ : state) {
    common::http::ClientRequest request{.url = url};
    request.headers.add("Host", "shop.example");
    request.headers.add("X-Forwarded-For", fmt::format("10.{}.{}.{}", state.thread_index(), (n >> 8) & 0xff, n & 0xff));
    if (with_key) request.headers.add("X-API-Key", l.key);
    ++n;
    auto response = client.send(request);
    if (!response || response->status != 200) {
      state.SkipWithError(response ? fmt::format("status {}: {}", response->status, response->body).c_str()
                                   : response.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MerchantListenerLivez(benchmark::State& state) { serve_requests(state, "/livez", false); }
BENCHMARK(BM_MerchantListenerLivez)->Threads(8)->UseRealTime();

void BM_MerchantListenerRuntimeWithKey(benchmark::State& state) { serve_requests(state, "/api/v1/runtime", true); }
BENCHMARK(BM_MerchantListenerRuntimeWithKey)->Threads(8)->UseRealTime();

}  // namespace
