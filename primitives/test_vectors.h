/*
 * Loads JSON test data and decodes hex fields from it, recording bad hex as a non-fatal test
 * failure.
 */
#pragma once
// Test support: reads a known-answer file from this folder's testdata/.

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/testdata_dir_test_support.h"

namespace primitives::testing {

inline boost::json::value load_vectors(const std::string& file) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + file);
  EXPECT_TRUE(in.good()) << "cannot open " << file;
  std::stringstream text;
  text << in.rdbuf();
  // EXPECT_TRUE does not stop a failed open, so the text is then empty and parse throws.
  return boost::json::parse(text.str());
}

inline common::Bytes hex_field(const boost::json::value& object, const char* key) {
  auto bytes = common::from_hex(std::string(object.at(key).as_string()));
  EXPECT_TRUE(bytes.has_value()) << key;
  // After bad hex the caller goes on with empty bytes.
  return bytes.value_or(common::Bytes{});
}

}  // namespace primitives::testing
