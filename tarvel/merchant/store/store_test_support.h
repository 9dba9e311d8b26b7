#pragma once
// Tests only: a merchant store in a fresh folder with a fake clock and a captured log, and a second
// connection to its file for arranging and inspecting rows behind the store's back.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant::testing {

// 2027-01-15T08:00:00Z, a whole second.
inline const common::Time kTestNow = common::Time::from_unix(1'800'000'000);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store();
    raw_ = std::make_unique<SQLite::Database>(raw());
  }

  std::filesystem::path path() const { return temp_.path() / "merchant.sqlite"; }

  // Opens (or reopens) the store at path(). REQUIRES: no other store of this fixture is open when
  // the caller wants to compare what a single open did.
  std::unique_ptr<Store> open_store() {
    auto store = Store::open(path(), {.clock = &clock_, .log = &log_});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // A connection of its own to the store's file.
  SQLite::Database raw() const { return SQLite::Database(path().string(), SQLite::OPEN_READWRITE); }

  common::testing::TempDir temp_;
  common::FakeClock clock_{kTestNow};
  std::vector<std::string> log_lines_;
  common::Logger log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
  std::unique_ptr<Store> store_;
  std::unique_ptr<SQLite::Database> raw_;  // raw(), opened after the store
};

}  // namespace tarvel::merchant::testing
