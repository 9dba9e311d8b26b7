#include "common/sqlite/database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include "common/sqlite/connection.h"
#include "common/sqlite/statement.h"
#include "common/temp_dir_test_support.h"

namespace common::sqlite {
namespace {

class SqliteDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(temp_.path() / "test.sqlite");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    db_->exec("CREATE TABLE items (id TEXT PRIMARY KEY, memo_text TEXT NOT NULL DEFAULT '')");
    db_->exec("INSERT INTO items (id) VALUES ('a')");
  }

  testing::TempDir temp_;
  std::unique_ptr<SQLite::Database> db_;
};

TEST_F(SqliteDatabase, OpensWithTheSharedSettings) {
  EXPECT_EQ(db_->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db_->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  EXPECT_EQ(db_->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL

  auto sized = open_database(temp_.path() / "sized.sqlite", {.page_size = 16384});
  ASSERT_TRUE(sized.has_value());
  (*sized)->exec("CREATE TABLE t (x)");
  EXPECT_EQ((*sized)->execAndGet("PRAGMA page_size").getInt(), 16384);

  auto missing = open_database(temp_.path() / "no-such-folder" / "x.sqlite");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "no-such-folder"));
}

TEST_F(SqliteDatabase, ColumnExistsComparesExactNamesAsValues) {
  struct Case {
    std::string_view table, column;
    bool exists;
  };
  const Case cases[] = {
      {"items", "memo_text", true},
      {"items", "MEMO_TEXT", false},
      {"items", "memo", false},
      {"nothing", "id", false},
      {"items); DROP TABLE items; --", "id", false},
  };
  for (const Case& c : cases) {
    auto exists = column_exists(*db_, c.table, c.column);
    ASSERT_TRUE(exists.has_value()) << c.table << "." << c.column;
    EXPECT_EQ(*exists, c.exists) << c.table << "." << c.column;
  }
  EXPECT_TRUE(*column_exists(*db_, "items", "id"));
}

TEST_F(SqliteDatabase, AddsAMissingColumnOnceWithItsDefault) {
  ASSERT_TRUE(add_column_if_missing(*db_, "items", "attempt_count", "INTEGER NOT NULL DEFAULT 0"));
  EXPECT_EQ(db_->execAndGet("SELECT attempt_count FROM items WHERE id = 'a'").getInt(), 0);
  // Present now: a second call (and a call for a column made with the table) changes nothing.
  ASSERT_TRUE(add_column_if_missing(*db_, "items", "attempt_count", "INTEGER NOT NULL DEFAULT 7"));
  ASSERT_TRUE(add_column_if_missing(*db_, "items", "memo_text", "TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_EQ(db_->execAndGet("SELECT COUNT(1) FROM pragma_table_info('items')").getInt(), 3);

  auto bad = add_column_if_missing(*db_, "items; DROP TABLE items", "x", "TEXT");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "not a built-in name: \"items; DROP TABLE items\"");
  auto failing = add_column_if_missing(*db_, "absent", "x", "TEXT");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "no such table: absent");
}

// Busy is told by SQLite's result code, never by the words: a write that meets another connection's
// write lock is kBusyError through each catch of the module (a transaction, a statement, the
// migration), with SQLite's own text; an error that merely says "database is locked" is not.
TEST_F(SqliteDatabase, BusyIsToldByTheResultCodeNotTheWords) {
  auto opened = open_database(temp_.path() / "test.sqlite");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  (*opened)->exec("PRAGMA busy_timeout=0");  // refused at once rather than after the real wait
  Connection waiting(std::move(*opened));
  const auto insert = [&] {
    return guarded([&]() -> Status {
      exec(waiting, "INSERT INTO items (id) VALUES ('b')");
      return {};
    });
  };

  db_->exec("BEGIN IMMEDIATE");  // held until the rollback, or the fixture's close on a failure
  const struct {
    const char* through;
    Status status;
  } held[] = {
      {"a transaction", waiting.atomically([] { return Status{}; })},
      {"a statement", insert()},
      {"the migration", add_column_if_missing(waiting.database(), "items", "extra", "TEXT")},
  };
  db_->exec("ROLLBACK");
  for (const auto& row : held) {
    ASSERT_FALSE(row.status.has_value()) << row.through;
    EXPECT_EQ(row.status.error().message(), "database is locked") << row.through;
    EXPECT_TRUE(row.status.error().is(kBusyError)) << row.through;
  }

  db_->exec("CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  const Status worded = insert();
  ASSERT_FALSE(worded.has_value());
  EXPECT_EQ(worded.error().message(), "database is locked");
  EXPECT_FALSE(worded.error().is(kBusyError));
  db_->exec("DROP TRIGGER refuse");
  EXPECT_TRUE(insert().has_value());
}

}  // namespace
}  // namespace common::sqlite
