#pragma once
// The one way this project opens an SQLite database (the wallet's and the merchant service's): one
// connection, journal_mode=WAL so that readers in other processes run beside one writer,
// busy_timeout=5000 so that a statement meeting another process's lock waits up to 5 s before it
// fails with "database is locked", and synchronous=NORMAL. And the additive migration both stores
// run at every start: a column is added only when its table lacks it.
//
// The connection is SQLiteCpp's `SQLite::Database`; its header stays out of this one, so only the
// .cpp files that run statements include it. Threading: a connection is used by one thread at a
// time; its owner serialises the calls.

#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace common::sqlite {

// Marks an error of a statement that met another connection's lock on the file past the busy wait
// (SQLite's SQLITE_BUSY, extended codes included), told by the result code and never by the words:
// the error keeps SQLite's own text ("database is locked").
inline constexpr Sentinel kBusyError{"database is busy"};

// The error of an exception raised by the access layer (or anything else): its text, marked
// kBusyError when SQLite's result code says busy. Every catch of this module and of the stores goes
// through it.
Error error_of(const std::exception& raised);

struct OpenOptions {
  // The page size of a new file, set before anything is written; 0 keeps SQLite's default. An
  // existing file keeps the size it has.
  int page_size = 0;
  // The permission bits of a new file (less the umask), 0 for SQLite's (0644). SQLite gives the
  // file's WAL and shared-memory files the same bits. An existing file keeps its bits.
  unsigned create_mode = 0;
};

// Opens `path`, creating the file when missing (its folder must exist), and applies the settings
// above. The settings' own results are not checked: a file system without shared memory keeps its
// rollback journal, which is slower but correct. Error: the database's text for a file that cannot
// be opened or created ("unable to open database file").
Result<std::unique_ptr<SQLite::Database>> open_database(const std::filesystem::path& path,
                                                        const OpenOptions& options = {});

// Whether `table` has a column named exactly `column` (the comparison is case-sensitive). Both are
// bound as values, so any text is safe; a table that does not exist has no columns.
Result<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column);

// Adds `column` with `definition` ("TEXT NOT NULL DEFAULT ''") to `table` unless the table has it.
// An ALTER that fails because another process added the column meanwhile counts as done: two
// processes migrating one older file both succeed. REQUIRES: `table` and `column` are built-in
// names (letters, digits and '_'); any other text is refused with "not a built-in name: %q",
// since names cannot be bound and reach the statement as text.
Status add_column_if_missing(SQLite::Database& db, std::string_view table, std::string_view column,
                             std::string_view definition);

}  // namespace common::sqlite
