// The Vorn chain page in the system's headless Chromium, driven by scripts/page_check/vorn_page.js,
// against the whole service over a fake node with a short chain, inside a network namespace of its
// own (common/page_check_test_support.h).
#include <fstream>

#include <gtest/gtest.h>

#include "common/page_check_test_support.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace tarvel::merchant {
namespace {

class VornPage : public testing::ServiceTest {};

TEST_F(VornPage, ShowsTheChainPollsSearchesAndStaysOnItsOrigin) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  const std::vector<wire::BlockV1> blocks = factory.chain(13);
  // Read as markup, this name would make an image whose failed load runs the handler. The script
  // gets the same string as its last argument.
  const std::string markup_name = "<img src=x onerror=alert(1)>Evil";
  common::testing::TempDir packages;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service starts.
  std::ofstream(packages.path() / "tarvel_surface_node_miner_linux_amd64_latest.tar.gz") << "linux package";
  const std::map<std::string, std::string> env = {
      {"TARVEL_SURFACE_MINER_DOWNLOAD_DIR", packages.path().string()},
      {"TARVEL_VORN_NODE_REGISTRY_JSON",
       R"([{"id":"na-1","lat":39.8,"lon":-98.6},{"id":"ap-1","lat":1.35,"lon":103.8},{"id":"eu-1","lat":48.8,"lon":2.35},)"
       R"({"id":"x-9","name":)" + common::to_json(markup_name).value() + R"(,"lat":-33.9,"lon":151.2}])"}};

  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    testing::FakeChainNode node(blocks);
    start(Config{.rpc_url = node.url()});
    // Set before the server starts, so no request arrives ahead of the map. A name that is not in
    // it reads as unset, whatever the machine's own environment holds.
    service_->set_env([&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
    auto server = common::http::Server::start({}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    // Ten hex digits are the first five bytes of the hash. Index 7 here and the argument "7" below
    // must name the same block.
    const std::string hash7 = common::to_hex(blocks[7].header.hash_le());
    return common::testing::run_page_script(
        "vorn_page.js", {"http://127.0.0.1:" + std::to_string((*server)->port()), "12", "5", hash7.substr(0, 10),
                         "7", markup_name});
  });
  // GTEST_SKIP returns from a void function, so the lambda, which must return a value, hands its
  // skip reason out to be raised here.
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::merchant
