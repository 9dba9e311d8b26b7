#include "tarvel/state/store/lsm_kv.h"

#include <algorithm>
#include <optional>
#include <string>

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "common/files.h"
#include "common/strings.h"
#include "tarvel/state/store/store_log.h"
#include "tarvel/state/store/writer_lock.h"

namespace tarvel::store {

namespace {

rocksdb::Slice slice(common::ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

common::ByteSpan span(const rocksdb::Slice& slice) {
  return {reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()};
}

common::Status checked(const rocksdb::Status& status) {
  if (status.ok()) return {};
  return std::unexpected(common::Error(status.ToString()));
}

rocksdb::WriteOptions write_options(SyncMode mode) {
  rocksdb::WriteOptions options;
  options.sync = mode == SyncMode::kSafe;
  options.disableWAL = mode == SyncMode::kFast;
  return options;
}

// The smallest key above every key that begins with `prefix`: the prefix without its trailing 0xFF
// bytes, last byte incremented. An empty or all-0xFF prefix has none: every key from the prefix
// on begins with it.
std::optional<std::string> prefix_successor(common::ByteSpan prefix) {
  std::string bound(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  while (!bound.empty() && static_cast<std::uint8_t>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = char(static_cast<std::uint8_t>(bound.back()) + 1);
  return bound;
}

rocksdb::Options engine_options(const LsmOptions& options) {
  rocksdb::Options engine;
  engine.create_if_missing = true;
  engine.IncreaseParallelism(2);
  // Only a record cut short at the log's end passes: damage before it is an error, see open_lsm_kv.
  engine.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  const auto supported = rocksdb::GetSupportedCompressions();
  if (std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end()) {
    engine.compression = rocksdb::kZSTD;
  }
  if (options.cache_mib > 0) {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(std::size_t(options.cache_mib) * 1'048'576);
    engine.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  }
  return engine;
}

class LsmKv final : public KvBackend, public RangeDeleter, public RangeCompactor {
 public:
  LsmKv(std::unique_ptr<rocksdb::DB> engine, rocksdb::WriteOptions write, std::optional<WriterLock> lock)
      : engine_(std::move(engine)), write_(write), lock_(std::move(lock)) {}

  ~LsmKv() override { (void)close(); }

  common::Status close() override {
    if (!engine_) return {};
    common::Status closed = checked(engine_->Close());
    engine_.reset();  // the block cache goes with the engine's options
    lock_.reset();
    return closed;
  }

  common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const override {
    rocksdb::PinnableSlice value;
    const rocksdb::Status status = engine_->Get(rocksdb::ReadOptions(), engine_->DefaultColumnFamily(), slice(key), &value);
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) return std::unexpected(common::Error(status.ToString()));
    const common::ByteSpan bytes = span(value);
    return common::Bytes(bytes.begin(), bytes.end());
  }

  common::Status put(common::ByteSpan key, common::ByteSpan value) override {
    return checked(engine_->Put(write_, slice(key), slice(value)));
  }

  common::Status del(common::ByteSpan key) override { return checked(engine_->Delete(write_, slice(key))); }

  common::Status write_batch(const Batch& batch) override {
    rocksdb::WriteBatch engine_batch;
    for (const common::Bytes& key : batch.dels()) {
      if (auto added = checked(engine_batch.Delete(slice(key))); !added) return added;
    }
    for (const auto& [key, value] : batch.puts()) {
      if (auto added = checked(engine_batch.Put(slice(key), slice(value))); !added) return added;
    }
    return checked(engine_->Write(write_, &engine_batch));
  }

  common::Status iter_prefix(common::ByteSpan prefix, const Visitor& visit) const override {
    const rocksdb::Slice lower = slice(prefix);
    const std::optional<std::string> upper_key = prefix_successor(prefix);
    const rocksdb::Slice upper = upper_key ? rocksdb::Slice(*upper_key) : rocksdb::Slice();
    rocksdb::ReadOptions read;
    read.iterate_lower_bound = &lower;
    if (upper_key) read.iterate_upper_bound = &upper;
    // The iterator reads an implicit snapshot, so writes made by the visitor are not seen.
    std::unique_ptr<rocksdb::Iterator> it(engine_->NewIterator(read));
    for (it->Seek(lower); it->Valid(); it->Next()) {
      if (!visit(span(it->key()), span(it->value()))) break;
    }
    return checked(it->status());
  }

  common::Status delete_range(common::ByteSpan start, common::ByteSpan end) override {
    if (start.empty() || end.empty()) return common::fail("empty range");
    return checked(engine_->DeleteRange(write_, engine_->DefaultColumnFamily(), slice(start), slice(end)));
  }

  common::Status compact_range(common::ByteSpan start, common::ByteSpan end) override {
    if (start.empty() || end.empty()) return common::fail("empty range");
    rocksdb::CompactRangeOptions options;
    options.exclusive_manual_compaction = false;
    const rocksdb::Slice begin_key = slice(start);
    const rocksdb::Slice end_key = slice(end);
    return checked(engine_->CompactRange(options, &begin_key, &end_key));
  }

 private:
  std::unique_ptr<rocksdb::DB> engine_;  // null once closed
  const rocksdb::WriteOptions write_;
  std::optional<WriterLock> lock_;  // absent when read-only
};

}  // namespace

common::Result<SyncMode> parse_sync_mode(std::string_view text) {
  const std::string mode = common::to_lower(common::trim_space(text));
  if (mode.empty() || mode == "safe") return SyncMode::kSafe;
  if (mode == "normal") return SyncMode::kNormal;
  if (mode == "fast") return SyncMode::kFast;
  return common::fail("invalid sync mode (safe|normal|fast)");
}

common::Result<std::unique_ptr<KvBackend>> open_lsm_kv(const std::filesystem::path& dir, const LsmOptions& options,
                                                       const common::Clock& clock, common::Logger* log) {
  if (auto made = common::make_directories(dir, 0755); !made) return std::unexpected(made.error());
  std::optional<WriterLock> lock;
  if (!options.read_only) {
    auto acquired = WriterLock::acquire(dir / "TARVEL_WRITER_LOCK", clock, log);
    if (!acquired) return std::unexpected(acquired.error());
    lock.emplace(std::move(*acquired));
  }
  rocksdb::Options engine = engine_options(options);
  rocksdb::DB* opened = nullptr;
  const auto open_engine = [&] {
    return options.read_only ? rocksdb::DB::OpenForReadOnly(engine, dir.string(), &opened)
                             : rocksdb::DB::Open(engine, dir.string(), &opened);
  };
  // A record cut short at the end of the write-ahead log is a write the engine never acknowledged
  // (the process ended inside it), so it is dropped without a word. Damage before the end fails the
  // first open: the store then opens at its last intact write, and says so, for the writes after
  // the damage were acknowledged and are gone.
  rocksdb::Status status = open_engine();
  if (status.IsCorruption()) {
    const std::string damage = status.ToString();
    engine.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    status = open_engine();
    if (status.ok()) {
      store_log(log).printf(
          "store {}: write-ahead log damaged ({}); opened at its last intact write: the writes it had acknowledged "
          "after that are lost (a node fetches the missing blocks again from its peers)",
          dir.string(), damage);
    }
  }
  if (!status.ok()) return std::unexpected(common::Error(status.ToString()));  // releases the lock
  const SyncMode sync = options.read_only ? SyncMode::kNormal : options.sync;
  return std::make_unique<LsmKv>(std::unique_ptr<rocksdb::DB>(opened), write_options(sync), std::move(lock));
}

}  // namespace tarvel::store
