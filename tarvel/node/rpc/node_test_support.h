#pragma once
// Tests only: a token server over a chain in a test directory, with a native pool whose proof
// checks are scripted, asked through a real HTTP client on loopback.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/chain_methods.h"
#include "tarvel/node/rpc/output_methods.h"
#include "tarvel/node/rpc/payload_methods.h"
#include "tarvel/node/rpc/pool_methods.h"
#include "tarvel/node/rpc/status_methods.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::rpc::testing {

// Every method of the node over `services`.
inline MethodTable node_methods(const NodeServices& services) {
  MethodTable methods;
  add_chain_block_methods(methods, *services.chain);
  add_output_methods(methods, services);
  add_pool_methods(methods, services);
  add_status_methods(methods, services);
  add_payload_methods(methods, services);
  return methods;
}

class NodeHarness {
 public:
  NodeHarness() : factory_(chain::testing::easy_params()) {
    auto opened = chain::Chain::open(db_, factory_.params());
    EXPECT_TRUE(opened) << opened.error().message();
    chain_ = std::move(*opened);
    mempool::MempoolV21Config config;
    config.chain_state = &chain_->ring_state();
    config.backend = &murokconsensus::cost_model();
    config.checks = &checks_;
    config.log = &pool_log_;
    pool_ = std::make_unique<mempool::MempoolV21>(config);
  }

  // The services over this harness's chain and pools; a test may change them before serve().
  NodeServices services() {
    return {.chain = chain_.get(), .native_pool = pool_.get(), .transparent_pool = &transparent_,
            .rejection_log = &rejection_log_};
  }

  // Starts a token server with every node method over `services`.
  void serve(const NodeServices& services) {
    server_ = std::make_unique<Server>(ServerConfig{.addr = "127.0.0.1:0", .token = "tok"}, node_methods(services));
    auto started = server_->start();
    EXPECT_TRUE(started) << started.error().message();
  }

  // The answer's text after the id, without the closing brace and newline.
  std::string ask(std::string_view method, std::string_view params) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
                             std::string(params) + "}";
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    common::http::ClientRequest request{.method = common::http::Method::post, .url = url, .body = body};
    request.headers.add("Authorization", "Bearer tok");
    auto response = client_.send(request);
    EXPECT_TRUE(response) << response.error().message();
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,)";
    if (!response || !response->body.starts_with(prefix) || !response->body.ends_with("}\n")) return "<bad answer>";
    return response->body.substr(prefix.size(), response->body.size() - prefix.size() - 2);
  }

 protected:
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  chain::testing::BlockFactory factory_;
  std::unique_ptr<chain::Chain> chain_;
  mempool::testing::ScriptedChecks checks_;
  std::vector<std::string> pool_lines_;
  common::Logger pool_log_{[this](std::string_view line) { pool_lines_.emplace_back(line); }};
  std::unique_ptr<mempool::MempoolV21> pool_;
  mempool::Mempool transparent_;
  common::FakeClock clock_;
  std::vector<std::string> rejection_lines_;
  common::Logger rejection_log_{[this](std::string_view line) { rejection_lines_.emplace_back(line); },
                                common::LogPrefix::timestamp, clock_, true};
  std::unique_ptr<Server> server_;
  common::http::Client client_{{.timeout = common::testing::kPatience}};
};

// The bytes of a version-3 transaction whose artifact parses (a size profile included); `seed`
// picks its linking tag, so different seeds spend different key images.
inline common::Bytes v3_tx_bytes(std::uint32_t seed, std::uint64_t fee) {
  muroknative::testing::ArtifactParts parts;
  parts.header_bytes = muroknative::testing::header({.fee = fee});
  parts.tags = {muroknative::testing::polyvec_container(seed)};
  parts.fee = muroknative::testing::fee_block(fee);
  common::ByteWriter out;
  out.u32le(3).u32le(0).u64le(fee);
  wire::write_var_bytes(out, parts.build());
  return out.take();
}

inline muroknative::MurokNativeTxV1 v3_tx(std::uint32_t seed, std::uint64_t fee) {
  auto parsed = muroknative::parse_murok_native_tx(v3_tx_bytes(seed, fee));
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? parsed->tx : muroknative::MurokNativeTxV1{};
}

inline std::string rpc_error(std::int64_t code, std::string_view message) {
  return R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("})";
}

}  // namespace tarvel::rpc::testing
