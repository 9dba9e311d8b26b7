#pragma once
// The LSM back end `lsm`, on the embedded RocksDB engine: atomic batches, snapshot iteration,
// range deletion, compaction, a block cache and a write-ahead log that can be switched off. It
// lives in its own directory (the store directory's `lsm`), whose writer lock is
// TARVEL_WRITER_LOCK, a name the engine never uses for its own files.
//
// The engine's headers stay inside lsm_kv.cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "tarvel/state/store/kv_backend.h"

namespace tarvel::store {

// Durability of each write and batch commit:
//   kSafe    write-ahead log on, synced to disk before the write returns
//   kNormal  write-ahead log on, not synced (a crash of the machine may lose the last writes)
//   kFast    write-ahead log off (a crash of the process loses what was not yet flushed)
enum class SyncMode { kSafe, kNormal, kFast };

// Trimmed and lower-cased: "" and "safe", "normal", "fast". Anything else fails with
// "invalid sync mode (safe|normal|fast)".
common::Result<SyncMode> parse_sync_mode(std::string_view text);

struct LsmOptions {
  // Block cache size in MiB; 0 or less keeps the engine's default cache.
  std::int64_t cache_mib = 0;
  SyncMode sync = SyncMode::kSafe;
  // Opens without the writer lock; the engine refuses every write.
  bool read_only = false;
};

// Creates `dir` (mode 0755), takes its writer lock unless read-only, and opens the engine there.
// An engine failure releases the lock and is returned unchanged. A writer lock taken over is said on
// `log` (writer_lock.h, store_log.h), and so is a write-ahead log damaged before its end: the store
// then opens at its last intact write, and the writes acknowledged after it are lost. A record cut
// short at the very end (a process that ended inside a write) is dropped without a word.
common::Result<std::unique_ptr<KvBackend>> open_lsm_kv(const std::filesystem::path& dir, const LsmOptions& options,
                                                       const common::Clock& clock, common::Logger* log = nullptr);

}  // namespace tarvel::store
