// Parameters of the node's JSON-RPC methods through their handlers, over an empty chain
// whose native output set holds 40 outputs and a native pool: every answer is one JSON value or an
// error with a known code, whatever the parameters.
//
// Input: one byte selecting the method, then the "params" text (inputs that are not JSON are
// passed over, as the server's request decoder refuses them before any method runs).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json_view.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/rpc/chain_methods.h"
#include "tarvel/node/rpc/output_methods.h"
#include "tarvel/node/rpc/payload_methods.h"
#include "tarvel/node/rpc/pool_methods.h"
#include "tarvel/node/rpc/status_methods.h"
#include "tarvel/protocol/params/env_guard.h"

namespace {

namespace json_view = common::json_view;
using namespace tarvel;
using namespace tarvel::rpc;

bool known_code(std::int64_t code) {
  for (std::int64_t known : {kInvalidParams, kInternalError, kOperationFailed, kMethodWithdrawn}) {
    if (code == known) return true;
  }
  return false;
}

struct Node {
  Node() {
    char dir_template[] = "/tmp/fuzz_rpc_node_methods.XXXXXX";
    const char* made = ::mkdtemp(dir_template);
    FUZZ_CHECK(made != nullptr);
    dir = made;
    auto opened = store::open_with_backend(dir, "filekv", 0, "fast");
    FUZZ_CHECK(opened.has_value());
    db = std::move(*opened);
    auto params = params::active(params::empty_env());
    FUZZ_CHECK(params.has_value());
    auto made_chain = chain::Chain::open(db, *params);
    FUZZ_CHECK(made_chain.has_value());
    chain = std::move(*made_chain);
    muroknative::MurokNativeTxV1 tx;
    tx.version = 3;
    for (std::uint8_t i = 0; i < 40; ++i) tx.vout.emplace_back().commitment = muroknative::Hash32{i, 1};
    FUZZ_CHECK(chain->ring_state().connect_block(1, std::span(&tx, 1), muroknative::Hash32{0xB1}).has_value());
    pool = std::make_unique<mempool::MempoolV21>(mempool::MempoolV21Config{.chain_state = &chain->ring_state()});
    const NodeServices services{.chain = chain.get(), .native_pool = pool.get()};
    add_chain_block_methods(methods, *chain);
    add_output_methods(methods, services);
    add_pool_methods(methods, services);
    add_status_methods(methods, services);
    add_payload_methods(methods, services);
    // Submissions read the transaction parser, fuzzed on its own; here they would run the proof checks.
    methods.erase("sendrawmuroknativetransaction");
  }
  ~Node() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  store::DB db;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<mempool::MempoolV21> pool;
  MethodTable methods;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node node;
  tarvel::fuzz::FuzzInput input(data, size);
  auto method = node.methods.begin();
  std::advance(method, input.u8() % node.methods.size());
  const auto rest = input.rest();
  const std::string text(rest.begin(), rest.end());
  auto params = json_view::parse(text);
  if (!params) return 0;
  const MethodResult answer = method->second.handler(*params);
  if (answer) {
    FUZZ_CHECK(json_view::parse(*answer).has_value());
  } else {
    FUZZ_CHECK(known_code(answer.error().code));
  }
  return 0;
}
