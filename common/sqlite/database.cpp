#include "common/sqlite/database.h"

#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/strconv.h"

namespace common::sqlite {
namespace {

bool is_builtin_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Error error_of(const std::exception& raised) {
  Error error(raised.what());
  const auto* refused = dynamic_cast<const SQLite::Exception*>(&raised);
  // The low byte of an extended result code is its primary code; a refusal of the wrapper itself
  // carries -1.
  if (refused != nullptr && (refused->getErrorCode() & 0xff) == SQLITE_BUSY) {
    return Error::marked(kBusyError, std::move(error));
  }
  return error;
}

Result<std::unique_ptr<SQLite::Database>> open_database(const std::filesystem::path& path,
                                                        const OpenOptions& options) {
  if (options.create_mode != 0) {
    // Created here with its bits, empty, which SQLite takes for a new database. When the file
    // exists this does nothing; when it cannot be made, SQLite's own open below reports why.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.create_mode);
    if (fd >= 0) ::close(fd);
  }
  try {
    auto db = std::make_unique<SQLite::Database>(path.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    if (options.page_size > 0) db->tryExec(fmt::format("PRAGMA page_size={};", options.page_size));
    // The wait first, so that switching a file to WAL waits for another process's lock like every
    // later statement does, instead of failing at once and leaving this connection without WAL.
    db->tryExec("PRAGMA busy_timeout=5000;");
    db->tryExec("PRAGMA journal_mode=WAL;");
    db->tryExec("PRAGMA synchronous=NORMAL;");
    return db;
  } catch (const std::exception& e) {
    return fail(error_of(e));
  }
}

Result<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column) {
  try {
    SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    query.bind(1, std::string(table));
    query.bind(2, std::string(column));
    return query.executeStep();
  } catch (const std::exception& e) {
    return fail(error_of(e));
  }
}

Status add_column_if_missing(SQLite::Database& db, std::string_view table, std::string_view column,
                             std::string_view definition) {
  for (std::string_view name : {table, column}) {
    if (!is_builtin_name(name)) return fail("not a built-in name: {}", quote(name));
  }
  auto present = column_exists(db, table, column);
  if (!present) return fail(present.error());
  if (*present) return {};
  try {
    db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
    return {};
  } catch (const std::exception& e) {
    // Another process may have added the column between the check and the ALTER.
    if (auto now = column_exists(db, table, column); now && *now) return {};
    return fail(error_of(e));
  }
}

}  // namespace common::sqlite
