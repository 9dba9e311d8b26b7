#pragma once
// Tests only: the compiled parameters, a file's text, and a chain stand-in for the genesis import
// that accepts any first block and remembers it. Refusing first blocks other than the compiled
// genesis is the chain's own rule, tested with the chain; this stand-in shows what the import hands
// over.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/chain/genesis_import.h"

namespace tarvel::chain::testing {

inline params::ChainParams mainnet() {
  auto params = params::active(params::empty_env());
  EXPECT_TRUE(params) << params.error().message();
  return params.value_or(params::ChainParams{});
}

// The whole file, or "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  return common::read_file(path, kMaxGenesisJsonFetchBytes).value_or("");
}

class RecordingTarget final : public GenesisTarget {
 public:
  common::Result<hash::Hash> head() const override { return head_; }
  common::Result<hash::Hash> store_block(const wire::BlockV1& block) override {
    stored.push_back(block);
    if (refusal) return common::fail("{}", *refusal);
    head_ = block.header.hash_le();
    return head_;
  }

  std::vector<wire::BlockV1> stored;   // every block offered, refused ones included
  std::optional<std::string> refusal;  // when set, every block is refused with this text

 private:
  hash::Hash head_{};
};

}  // namespace tarvel::chain::testing
