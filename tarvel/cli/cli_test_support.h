#pragma once
// Tests only: streams to run a handler in-process, the compiled parameters and a filekv store in a
// test's directory.

#include <sstream>

#include <gtest/gtest.h>

#include "tarvel/cli/command.h"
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

}  // namespace tarvel::cli::testing
