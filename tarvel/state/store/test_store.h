#pragma once
// Stores for tests: one opened in a test's own directory, and the whole content of a store as one
// comparable value, so a test can assert that a refused call wrote nothing or that an undo
// restored exactly what was there.

#include <filesystem>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "tarvel/state/store/db.h"

namespace tarvel::store::testing {

// Opened for writing; "lsm" runs without write-ahead log, the fastest store there is.
inline DB open_test_store(const std::filesystem::path& dir, std::string_view backend = "lsm") {
  auto opened = open_with_backend(dir, backend, 0, "fast");
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : DB();
}

using StoreImage = std::map<common::Bytes, common::Bytes>;

// Every key of the "b2:" families with its value.
inline StoreImage store_image(const DB& db) {
  StoreImage seen;
  EXPECT_TRUE(db.iter_prefix(common::as_bytes("b2:"), [&](common::ByteSpan key, common::ByteSpan value) {
    seen.emplace(common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end()));
    return true;
  }));
  return seen;
}

}  // namespace tarvel::store::testing
