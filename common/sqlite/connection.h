#pragma once
// One open SQLite database with the statements prepared on it, and the one way its changes of more
// than one statement apply: `atomically`, a transaction that takes the write lock first, or a
// savepoint when a transaction is already open, so that calls nest.
//
// SQLiteCpp's header stays out of this one: a store's header may hold a Connection, and only the
// .cpp files that run statements (through common/sqlite/statement.h) include it.
//
// Threading: a connection is used by one thread at a time; its owner serialises the calls.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace common::sqlite {

class Connection {
 public:
  // Takes the database open_database (common/sqlite/database.h) returned. REQUIRES: not null.
  explicit Connection(std::unique_ptr<SQLite::Database> database);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& database() { return *database_; }

  // Runs `body` so that its statements apply together or not at all: in a transaction of its own
  // that takes the write lock before its first read (so a read-then-write cannot interleave with
  // another process's), or, inside an open transaction, in a savepoint of it. An error of `body`,
  // or an exception it raises, undoes what it wrote (only that, when nested) and is returned; so
  // is a commit that fails.
  Status atomically(const std::function<Status()>& body);

 private:
  friend class Prepared;
  // The cached statement of `sql`, prepared on first use (a fresh one while the cached one is out),
  // and its return, reset and with its bindings cleared, to the cache.
  std::unique_ptr<SQLite::Statement> take_statement(const std::string& sql);
  void return_statement(const std::string& sql, std::unique_ptr<SQLite::Statement> statement);

  // Declared first, so that the statements are finalised before the database closes.
  std::unique_ptr<SQLite::Database> database_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace common::sqlite
