#pragma once
// Tests only: streams to run a handler in-process, the compiled parameters, a filekv store in a
// test's directory, and a chain stand-in for the genesis flow that accepts any first block and
// remembers it.

#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/cli/command.h"
#include "tarvel/cli/genesis.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli::testing {

// A handler's streams as strings: what it printed on each, and what it reads from `in`.
struct CapturedIo {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  CommandIo io{out, err, in};
};

inline params::ChainParams mainnet() {
  auto params = params::active(params::empty_env());
  EXPECT_TRUE(params) << params.error().message();
  return params.value_or(params::ChainParams{});
}

// The store options of a filekv store under `datadir` (the small back end keeps tests quick).
inline StoreOptions filekv_store(const std::filesystem::path& datadir) {
  StoreOptions options;
  options.datadir = datadir.string();
  options.backend = "filekv";
  return options;
}

// Refusing first blocks other than the compiled genesis is the chain's own rule, tested with the
// chain; this stand-in shows what the flow hands over.
class RecordingTarget final : public GenesisTarget {
 public:
  common::Result<hash::Hash> head() const override { return head_; }
  common::Result<hash::Hash> store_block(const wire::BlockV1& block) override {
    stored.push_back(block);
    if (refusal) return common::fail("{}", *refusal);
    head_ = block.header.hash_le();
    return head_;
  }

  std::vector<wire::BlockV1> stored;  // every block offered, refused ones included
  std::optional<std::string> refusal;  // when set, every block is refused with this text

 private:
  hash::Hash head_{};
};

}  // namespace tarvel::cli::testing
