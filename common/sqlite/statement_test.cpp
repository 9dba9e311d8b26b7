/*
 * Exercises transactions, value binding and the statement cache against a real database file.
 * Writes go through guarded(), so a refusal arrives as a Status whose text can be compared.
 * Transaction outcomes are checked twice: by the rows left in the table and by SQLite's autocommit
 * flag, which is 0 while a transaction is open.
 */
#include "common/sqlite/statement.h"

#include <sqlite3.h>

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/sqlite/database.h"
#include "common/temp_dir_test_support.h"

namespace common::sqlite {
namespace {

class SqliteStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(temp_.path() / "test.sqlite");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Built in place, because a Connection has no default constructor and can be neither copied
    // nor assigned.
    connection_.emplace(std::move(*opened));
    db().exec("CREATE TABLE items (name TEXT PRIMARY KEY, amount INTEGER NOT NULL DEFAULT 0)");
  }

  SQLite::Database& db() { return connection_->database(); }
  // Carries its own guarded(), so a refused insert comes back as a Status that a body can return,
  // rather than as an exception passing through it.
  Status add(std::string_view name) {
    return guarded([&]() -> Status {
      exec(*connection_, "INSERT INTO items (name) VALUES (?1)", name);
      return {};
    });
  }
  std::vector<std::string> names() {
    return query_all(*connection_, "SELECT name FROM items ORDER BY name", [](Row& row) { return row.text(); });
  }

  // Declared before the connection, so it is destroyed only after the database has closed.
  testing::TempDir temp_;
  std::optional<Connection> connection_;
};

TEST_F(SqliteStatements, NestedAtomicPartsUndoOnlyTheirOwnWrites) {
  auto outer = connection_->atomically([&]() -> Status {
    if (auto added = add("kept"); !added) return added;
    // The outer part has a transaction open, so this one runs as a savepoint. Its error undoes
    // "undone" but leaves "kept" pending, and the outer body goes on because it does not return
    // that error.
    auto inner = connection_->atomically([&]() -> Status {
      if (auto added = add("undone"); !added) return added;
      return fail("stop");
    });
    EXPECT_EQ(inner.error().message(), "stop");
    EXPECT_TRUE(connection_->atomically([&] { return add("inner kept"); }));
    return {};
  });
  ASSERT_TRUE(outer.has_value()) << outer.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"inner kept", "kept"}));
  EXPECT_NE(sqlite3_get_autocommit(db().getHandle()), 0);  // the outer part committed and ended

  // A part inside a transaction begun by other means is a savepoint of it: undone alone, and the
  // transaction stays open for its owner to end.
  db().exec("BEGIN");
  ASSERT_TRUE(add("owner's"));
  EXPECT_FALSE(connection_->atomically([&]() -> Status {
    (void)add("part's");
    return fail("stop");
  }));
  // Still 0: the failed part ended its savepoint, not the transaction. The ROLLBACK below then
  // discards "owner's" as well, which is why the names are the same as before the BEGIN.
  EXPECT_EQ(sqlite3_get_autocommit(db().getHandle()), 0);
  db().exec("ROLLBACK");
  EXPECT_EQ(names(), (std::vector<std::string>{"inner kept", "kept"}));
}

TEST_F(SqliteStatements, AnExceptionOrFailureInsideBecomesTheErrorAndUndoesThePart) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string error;
  } cases[] = {
      {"the access layer's", [&] { exec(*connection_, "INSERT INTO nowhere VALUES (1)"); }, "no such table: nowhere"},
      {"any exception", [] { throw std::runtime_error("disk is full"); }, "disk is full"},
      {"our own failure", [] { throw Failure{Error("malformed row")}; }, "malformed row"},
  };
  // Each case inserts "a" before raising. Were one not undone, the next insert would break the
  // primary key and report that error instead of the expected one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = connection_->atomically([&]() -> Status {
      if (auto added = add("a"); !added) return added;
      c.raise();
      return {};
    });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(names().empty());
    EXPECT_NE(sqlite3_get_autocommit(db().getHandle()), 0);
  }
  // A commit that fails is the error too: a trigger deferred to the end refuses it.
  db().exec("PRAGMA foreign_keys = ON");
  // The foreign key is checked at COMMIT and not at the INSERT, so the body below succeeds and the
  // error can only come from the commit.
  db().exec("CREATE TABLE child (parent TEXT REFERENCES items(name) DEFERRABLE INITIALLY DEFERRED)");
  auto refused = connection_->atomically([&]() -> Status {
    exec(*connection_, "INSERT INTO child VALUES ('missing')");
    return add("a");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "FOREIGN KEY constraint failed");
  // SQLite keeps the transaction open when a deferred constraint refuses the COMMIT, so "a" is
  // gone only because atomically rolls back afterwards.
  EXPECT_TRUE(names().empty());
}

TEST_F(SqliteStatements, UnsignedValuesBeyondSignedIntegersAreRefusedNotWrapped) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const auto put = [&](std::uint64_t amount) {
    return guarded([&]() -> Status {
      // OR REPLACE on the one name 'a' keeps the table at a single row, so the read below needs no
      // WHERE.
      exec(*connection_, "INSERT OR REPLACE INTO items (name, amount) VALUES ('a', ?1)", amount);
      return {};
    });
  };
  const auto read = [&] {
    return guarded([&]() -> Result<std::uint64_t> {
      // The dereference needs a row to exist, so a put must have succeeded before the first read.
      return *query_one(*connection_, "SELECT amount FROM items", [](Row& row) { return row.amount(); });
    });
  };
  ASSERT_TRUE(put(kLargest));
  EXPECT_EQ(read().value(), kLargest);
  auto refused = put(kLargest + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "integer 9223372036854775808 is out of the database's range (largest 9223372036854775807)");
  // The refusal comes while binding, before the statement runs, so the earlier row is not
  // replaced.
  EXPECT_EQ(read().value(), kLargest);

  // A negative value written behind the store's back is an error on reading, not a huge number.
  db().exec("UPDATE items SET amount = -5");
  EXPECT_EQ(read().error().message(), "column amount holds -5, not an unsigned amount");
  auto bits = query_one(*connection_, "SELECT amount FROM items", [](Row& row) { return row.unsigned_bits(); });
  // The 64 bits of -5 read as unsigned are 2^64 - 5, which is the largest value less 4.
  EXPECT_EQ(bits, std::numeric_limits<std::uint64_t>::max() - 4);
}

TEST_F(SqliteStatements, ValuesBindAndReadBackByKind) {
  const Bytes bytes = {1, 2, 3};
  const Bytes none;
  const std::optional<std::string> absent;
  // Fifteen columns over ten parameters: typeof shows the storage class SQLite received, and the
  // bare parameter shows what reads back. The reads in the lambda must match the SELECT one for
  // one, as each moves to the next column.
  auto row = query_one(
      *connection_,
      "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), typeof(?4), ?4, typeof(?5), typeof(?6), ?6, ?7, ?8, ?9, "
      "typeof(?10), ?10",
      [](Row& row) {
        EXPECT_EQ(row.text(), "blob");
        EXPECT_EQ(row.bytes(), (Bytes{1, 2, 3}));
        EXPECT_EQ(row.text(), "blob");  // empty bytes: a zero-length blob, which NOT NULL columns take
        EXPECT_TRUE(row.blob().empty());
        EXPECT_EQ(row.text(), "null");  // an empty optional
        EXPECT_EQ(row.text(), "integer");
        EXPECT_TRUE(row.flag());
        EXPECT_EQ(row.text(), "text");
        EXPECT_EQ(row.text(), "integer");
        EXPECT_EQ(row.time(), Time::from_unix(1'800'000'000));
        EXPECT_EQ(row.time(), Time());  // the zero time is stored as 0 and read back as itself
        EXPECT_EQ(row.integer(), -7);
        EXPECT_EQ(row.text_or_null(), "x");
        EXPECT_EQ(row.text(), "null");
        EXPECT_EQ(row.text_or_null(), std::nullopt);
        // query_one wraps the reader's result in an optional, which cannot hold void, so the
        // lambda returns a value. It also proves below that the reader ran.
        return true;
      },
      bytes, none, absent, true, std::string_view("text"), Time::from_unix(1'800'000'000), Time(), -7,
      std::optional<std::string>("x"), std::nullopt);
  EXPECT_TRUE(row.has_value());
}

TEST_F(SqliteStatements, AStatementIsPreparedOnceAndReturnedWithoutItsValues) {
  const std::string sql = "SELECT ?1";
  // The statements prepared on the connection and not yet finalised.
  const auto prepared = [&] {
    int count = 0;
    // Passing null asks SQLite for the connection's first statement, and passing a statement asks
    // for the one after it, until null ends the walk.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db().getHandle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db().getHandle(), s)) {
      ++count;
    }
    return count;
  };
  {
    Prepared first(*connection_, sql);
    bind_all(*first, "secret");
    ASSERT_TRUE(first->executeStep());
  }
  // The Prepared is gone, yet its statement still counts, because the cache holds it instead of
  // finalising it.
  EXPECT_EQ(prepared(), 1);
  Prepared again(*connection_, sql);
  EXPECT_EQ(prepared(), 1);  // the cached one
  // Nothing is bound this time, so a value left over from the first use would show up in the
  // column.
  ASSERT_TRUE(again->executeStep());
  EXPECT_TRUE(again->getColumn(0).isNull());  // its value was cleared when it came back
  // While it is out, the same text gets a statement of its own.
  Prepared beside(*connection_, sql);
  // At the end of the test `beside` is destroyed first and fills the empty cache slot; `again`
  // then finds it taken, and its statement is finalised.
  EXPECT_EQ(prepared(), 2);
}

}  // namespace
}  // namespace common::sqlite
