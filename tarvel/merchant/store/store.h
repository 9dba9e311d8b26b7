#pragma once
// The merchant database: one SQLite file holding every record of the merchant service, opened on one
// connection (WAL, 5 s busy wait, synchronous NORMAL; common/sqlite/database.h) and migrated at every
// start. Migration is additive and idempotent: tables and indexes are created when missing, columns
// added when missing, nothing is dropped or renamed, so a file of any earlier version opens and a
// current one passes unchanged.
//
// Operations are free functions of the record families (merchants.h, transfers.h, ...) whose first
// parameter is a `Db`: pass the `Store` for an operation that takes the connection for itself, or
// an open `Transaction` to run it inside that transaction.
//
// Threading: the one connection sits behind the store's mutex. A `Db` made from the store holds the
// mutex while its operation runs (until the end of the caller's full expression); a `Transaction`
// holds it until it ends. The mutex is the thread's own once taken (common::RecursiveMutex), so code
// never waits on itself: an operation handed the store on a thread that has a transaction open
// runs inside that transaction (pass the transaction to say so). Several processes may share the
// file: a statement meeting another process's write lock waits up to 5 s, then fails with
// "database is locked". Operations that read and then write a row run both in one transaction,
// taking the write lock at its start, so racers in other processes see each other's result.
//
// Second-factor and webhook secrets are sealed under the store's data encryption key
// (sealing.h): the record families seal them on every write and open them on every read.
//
// Times are stored as whole Unix seconds, 0 for the zero time, and read back in UTC. Amounts are
// unsigned in the records and signed 64-bit integers in SQLite: an amount above 2^63-1 is refused
// with an error, never stored negative.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/sqlite/connection.h"
#include "tarvel/merchant/sealing.h"

namespace tarvel::merchant {

// The statement helpers the record families run their SQL with (common/sqlite/statement.h, included
// by their .cpp files): each takes a Db where it takes a connection.
namespace sql = common::sqlite;

// What an update reports when no row matched, where an operation says so. The same value a
// single-row read would report; lookups answer nothing instead.
inline constexpr common::Sentinel kNotFoundError{"sql: no rows in result set"};

// A unique rule of the workflow whose index could not be built because rows already break it.
struct UniqueRule {
  std::string_view index;
  std::string_view rule;
};

struct StoreOptions {
  // "Now" of every stamp the store writes; nullptr: the real clock. Must outlive the store.
  common::Clock* clock = nullptr;
  // Receives the store's [WARN] lines; nullptr: standard error with a time prefix. Must outlive
  // the store.
  common::Logger* log = nullptr;
};

class Db;
class Transaction;

class Store {
 public:
  // Opens (creating) the file at `path` and migrates it: the base tables, the account and security
  // tables, then the workflow tables with their version rows, all in one write transaction (a
  // second process opening the file meanwhile waits for it up to the busy timeout). The folder must
  // exist: a missing one fails here ("unable to open database file"). Any error of a create or
  // column step is returned, the migration rolled back and the connection closed. A new file is
  // created 0600 (its -wal and -shm follow its bits); an existing file, -wal or -shm that others may
  // use is made 0600 first, with a [WARN] line (one that cannot be changed is named in one and
  // opened as it is).
  [[nodiscard]] static common::Result<std::unique_ptr<Store>> open(const std::filesystem::path& path,
                                                                   StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the connection and begins a transaction that holds the write lock from its start (it
  // waits for other processes' writers up to the busy timeout). Ends with commit(), or rolls back
  // when dropped uncommitted.
  [[nodiscard]] common::Result<Transaction> begin();

  // The unique rules whose indexes the last open could not build (each logged with a [WARN]); they
  // are tried again at every open.
  const std::vector<UniqueRule>& missing_unique_indexes() const { return missing_unique_indexes_; }

  // Sets the data encryption key from its text (DataKey::set): a blank text clears it, a refused
  // one leaves it as it was and is returned. A pass phrase, where accepted, is logged with one
  // [WARN]. REQUIRES: called while the service is built, before any operation runs.
  [[nodiscard]] common::Status set_data_encryption_key(std::string_view text, PassPhrase pass_phrase);
  const DataKey& data_key() const { return data_key_; }

  // The clock of every stamp the store writes, for the service's own "now".
  common::Clock& clock() const { return clock_; }
  // Where the store's [WARN] lines go, for the service's own.
  common::Logger& log() const { return log_; }

 private:
  friend class Db;
  friend class Transaction;
  Store(std::unique_ptr<SQLite::Database> db, common::Clock& clock, common::Logger& log);
  using Lock = std::unique_lock<common::RecursiveMutex>;
  // The connection, for code that holds the mutex through a Lock it was handed (a Db, a Transaction).
  common::sqlite::Connection& connection() {
    mutex_.assert_held();
    return connection_;
  }

  common::RecursiveMutex mutex_;
  // With the statements prepared on it, each kept while the connection lives.
  common::sqlite::Connection connection_ GUARDED_BY(mutex_);
  common::Clock& clock_;
  common::Logger& log_;
  std::vector<UniqueRule> missing_unique_indexes_;  // set once by open
  DataKey data_key_;                                // set while the service is built, then read only
};

// An open transaction on the store's connection. Move-only; the mutex is held while it is open, so
// the transaction is used and ended on the thread that began it.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  // Rolls back when still open.
  ~Transaction();

  // Makes the writes durable and ends the transaction; on an error the transaction is rolled back.
  // REQUIRES: still open (not committed).
  [[nodiscard]] common::Status commit();

 private:
  friend class Store;
  friend class Db;
  Transaction(Store& store, Store::Lock lock);
  void end(const char* statement);

  Store* store_;
  Store::Lock lock_;  // owns the mutex while the transaction is open
};

// The connection an operation runs on: made implicitly from the store (the mutex is taken for the
// life of this object, one operation) or from an open transaction (which holds it already). A
// parameter type: operations take it by value and pass it on to the operations they call, whose
// copies borrow the connection; never keep one.
class Db {
 public:
  Db(Store& store);              // NOLINT(google-explicit-constructor): takes the connection
  Db(Transaction& transaction);  // NOLINT(google-explicit-constructor): runs inside it
  Db(const Db& outer);           // borrows `outer`'s connection; must not outlive it
  Db& operator=(const Db&) = delete;
  ~Db();

  // The connection, for the statement helpers (`sql::exec(db, ...)`) and the schema's own SQL.
  common::sqlite::Connection& connection() const { return store_->connection(); }
  operator common::sqlite::Connection&() const { return connection(); }  // NOLINT(google-explicit-constructor)
  SQLite::Database& sqlite() const { return connection().database(); }
  // The store's clock, read now.
  common::Time now() const { return store_->clock_.now(); }
  // The store's data encryption key, for sealing and opening secrets.
  const DataKey& data_key() const { return store_->data_key_; }
  // Where the store's [WARN] lines go.
  common::Logger& log() const { return store_->log_; }

  // Runs `body` so that its statements apply together or not at all: in a transaction of its own
  // that takes the write lock first, or, inside an open transaction, in a savepoint of it. `body`
  // receives a Db borrowing this one; its error (or exception) undoes what it wrote.
  common::Status atomically(const std::function<common::Status(Db)>& body) const;

 private:
  Store* store_;
  Store::Lock lock_;  // owns the mutex only when made from the store
};

// Whether `table` has a column named exactly `column` (case-sensitive). Table names come from the
// program's own lists; both names are bound as values.
[[nodiscard]] common::Result<bool> column_exists(Db db, std::string_view table, std::string_view column);

// Rows of the eight base tables (merchants, api_keys, wallets, payment_intents, transfers,
// webhook_endpoints, events, webhook_deliveries), by table name. The first failing count stops
// with "count <table>: <cause>", the cause kept; no partial map.
[[nodiscard]] common::Result<std::map<std::string, std::int64_t>> debug_counts(Db db);

}  // namespace tarvel::merchant
