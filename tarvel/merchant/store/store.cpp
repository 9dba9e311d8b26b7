#include "tarvel/merchant/store/store.h"

#include <array>
#include <cassert>

#include <fmt/format.h>

#include "common/files.h"
#include "common/sqlite/database.h"
#include "common/sqlite/statement.h"
#include "tarvel/merchant/store/schema.h"

namespace tarvel::merchant {
namespace {

common::Logger& default_log() {
  static common::Logger log(common::stderr_sink(), common::LogPrefix::timestamp);
  return log;
}

// The tables debug_counts reports, in the order it counts them.
constexpr std::array<std::string_view, 8> kCountedTables = {
    "merchants", "api_keys", "wallets", "payment_intents", "transfers", "webhook_endpoints", "events",
    "webhook_deliveries",
};

// The store's file and the write-ahead log and shared memory beside it: only their owner reads
// them (sessions' and keys' hashes, sealed secrets, every merchant's records).
constexpr unsigned kFileMode = 0600;

// Takes other users' access from the store's files that have it (made by an older version, which
// left them 0644, or by hand), each with a [WARN] line; a file it cannot change is named too.
void make_files_private(const std::filesystem::path& path, common::Logger& log) {
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    auto had = common::restrict_permissions(file, kFileMode);
    if (!had) {
      if (!had.error().is(common::kNotExistError)) {
        log.printf("[WARN] merchant store: cannot make {} private: {}", file.string(), had.error().message());
      }
    } else if (*had) {
      log.printf("[WARN] merchant store: {} was open to other users (mode {:04o}); it is now {:04o}", file.string(),
                 **had, **had & kFileMode);
    }
  }
}

}  // namespace

Store::Store(std::unique_ptr<SQLite::Database> db, common::Clock& clock, common::Logger& log)
    : connection_(std::move(db)), clock_(clock), log_(log) {}

Store::~Store() = default;

common::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path, StoreOptions options) {
  common::Clock& clock = options.clock != nullptr ? *options.clock : common::real_clock();
  common::Logger& log = options.log != nullptr ? *options.log : default_log();
  // Before the connection opens: SQLite gives a new log and shared memory the file's own bits.
  make_files_private(path, log);
  auto db = common::sqlite::open_database(path, {.create_mode = kFileMode});
  if (!db) return common::fail(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db), clock, log));
  {
    // One write transaction: a second process opening the same file at the same moment waits for
    // this migration and then finds everything in place, instead of racing it table by table
    // (which could fail its statements with "database schema has changed").
    auto migration = store->begin();
    if (!migration) return common::fail(migration.error());
    Db on(*migration);
    if (auto base = schema::migrate_base(on); !base) return common::fail(base.error());
    if (auto accounts = schema::migrate_accounts(on); !accounts) return common::fail(accounts.error());
    if (auto workflow = schema::migrate_workflow(on, store->missing_unique_indexes_); !workflow) {
      return common::fail(workflow.error());
    }
    if (auto committed = migration->commit(); !committed) return common::fail(committed.error());
  }
  for (const UniqueRule& missing : store->missing_unique_indexes_) {
    log.printf("[WARN] merchant store: unique index {} could not be built because existing rows break it, so this "
               "rule is not enforced: {}",
               missing.index, missing.rule);
  }
  return store;
}

common::Status Store::set_data_encryption_key(std::string_view text, PassPhrase pass_phrase) {
  auto form = data_key_.set(text, pass_phrase);
  if (!form) return common::fail(form.error());
  if (*form == KeyTextForm::pass_phrase) {
    log_.printf("[WARN] merchant store: the data encryption key is a pass phrase, made a key by one SHA-256; "
                "set 64 hex digits or the base64 of 32 random bytes instead");
  }
  return {};
}

common::Result<Transaction> Store::begin() {
  Lock lock(mutex_);
  try {
    connection().database().exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return common::fail(sql::error_of(e));
  }
  return Transaction(*this, std::move(lock));
}

Transaction::Transaction(Store& store, Store::Lock lock) : store_(&store), lock_(std::move(lock)) {}

Transaction::Transaction(Transaction&& other) noexcept : store_(other.store_), lock_(std::move(other.lock_)) {}

Transaction::~Transaction() {
  if (lock_.owns_lock()) end("ROLLBACK");
}

common::Status Transaction::commit() {
  assert(lock_.owns_lock() && "merchant store: commit of a transaction that has ended");
  try {
    store_->connection().database().exec("COMMIT");
  } catch (const std::exception& e) {
    end("ROLLBACK");
    return common::fail(sql::error_of(e));
  }
  lock_.unlock();
  return {};
}

void Transaction::end(const char* statement) {
  store_->connection().database().tryExec(statement);
  lock_.unlock();
}

Db::Db(Store& store) : store_(&store), lock_(store.mutex_) {}

Db::Db(Transaction& transaction) : store_(transaction.store_) {
  assert(transaction.lock_.owns_lock() && "merchant store: use of a transaction that has ended");
}

Db::Db(const Db& outer) : store_(outer.store_) {}

Db::~Db() = default;

common::Status Db::atomically(const std::function<common::Status(Db)>& body) const {
  return connection().atomically([&] { return body(*this); });
}

common::Result<bool> column_exists(Db db, std::string_view table, std::string_view column) {
  return common::sqlite::column_exists(db.sqlite(), table, column);
}

common::Result<std::map<std::string, std::int64_t>> debug_counts(Db db) {
  std::map<std::string, std::int64_t> counts;
  for (std::string_view table : kCountedTables) {
    auto count = sql::guarded([&]() -> common::Result<std::int64_t> {
      return db.sqlite().execAndGet(fmt::format("SELECT COUNT(1) FROM {}", table)).getInt64();
    });
    if (!count) return common::wrapf(count.error(), "count {}", table);
    counts.emplace(table, *count);
  }
  return counts;
}

}  // namespace tarvel::merchant
