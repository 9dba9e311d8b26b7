/*
 * Keeps prepared statements by their SQL text and runs groups of writes as one unit. A statement
 * in use is owned by its Prepared, whose destructor hands it back here. Any transaction already
 * open on the connection decides which SQL a group begins and ends with.
 */
#include "common/sqlite/connection.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/sqlite/statement.h"

namespace common::sqlite {

Connection::Connection(std::unique_ptr<SQLite::Database> database) : database_(std::move(database)) {}

Connection::~Connection() = default;

std::unique_ptr<SQLite::Statement> Connection::take_statement(const std::string& sql) {
  if (auto cached = statements_.find(sql); cached != statements_.end() && cached->second) {
    return std::move(cached->second);
  }
  return std::make_unique<SQLite::Statement>(*database_, sql);
}

void Connection::return_statement(const std::string& sql, std::unique_ptr<SQLite::Statement> statement) {
  // Reset, a statement holds no read snapshot and no bound text (a secret, say) while it waits.
  statement->tryReset();
  statement->clearBindings();
  auto& slot = statements_[sql];
  // When two statements of one text were out together, the first back fills the slot and the
  // second is finalised on return.
  if (!slot) slot = std::move(statement);
}

Status Connection::atomically(const std::function<Status()>& body) {
  SQLite::Database& db = *database_;
  const bool nested = sqlite3_get_autocommit(db.getHandle()) == 0;
  const char* begin = nested ? "SAVEPOINT atomically" : "BEGIN IMMEDIATE";
  const char* keep = nested ? "RELEASE atomically" : "COMMIT";
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow.
  const char* undo = nested ? "ROLLBACK TO atomically; RELEASE atomically" : "ROLLBACK";
  return guarded([&]() -> Status {
    db.exec(begin);
    Status status = guarded(body);
    if (status) {
      try {
        db.exec(keep);
        return {};
      } catch (const std::exception& e) {
        status = std::unexpected(error_of(e));
      }
    }
    // Also reached after a failed COMMIT, which can leave the transaction open. tryExec does not
    // throw, so the earlier error is the one returned.
    db.tryExec(undo);
    return status;
  });
}

}  // namespace common::sqlite
