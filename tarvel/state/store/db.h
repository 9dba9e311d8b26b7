#pragma once
// DB: the ordered key-value store under all chain state. Keys are bytes beginning with "b2:"
// (each family is defined by the code that writes it); iteration is in ascending bytewise order.
// DB is a thin facade over one of two back ends chosen at open:
//   "filekv"  one data file rewritten on every write (small stores, snapshots, tools)
//   "lsm"     the LSM engine in the store directory's `lsm` sub-directory (the node's chain store)
// A writable open holds the directory's writer lock (writer_lock.h) until close() or destruction;
// a read-only open holds none and may run beside a writer.
//
// Threading: every operation but close() and moves may be called from several threads at once.
// Writes that must be seen together go through one Batch; longer sequences (connecting a block)
// are serialised by their callers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "tarvel/state/store/batch.h"
#include "tarvel/state/store/kv_backend.h"
#include "tarvel/state/store/writer_lock.h"

namespace tarvel::store {

enum class Backend { kFileKv, kLsm };

// Trimmed and lower-cased: "" and "filekv" give kFileKv, "lsm" gives kLsm. Anything else fails
// with "unsupported db backend: %q", quoting `name` exactly as passed.
common::Result<Backend> parse_backend(std::string_view name);

class DB {
 public:
  // A store without a back end: every operation fails with "nil db" (close succeeds).
  DB() = default;
  explicit DB(std::unique_ptr<KvBackend> backend) : backend_(std::move(backend)) {}
  DB(DB&&) noexcept = default;
  DB& operator=(DB&& other) noexcept;
  ~DB() { (void)close(); }

  // A copy of the value, or nullopt when the key is absent; a key stored with an empty value is
  // present.
  common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const;
  common::Status put(common::ByteSpan key, common::ByteSpan value);
  common::Status del(common::ByteSpan key);
  // Atomically: every delete of the batch, then every put.
  common::Status write_batch(const Batch& batch);
  // Calls `visit` for every key that begins with `prefix`, ascending, until it answers false. The
  // iteration sees the store as it was when the call began; `visit` may write to the store (the
  // running iteration does not see those writes). An empty `visit` fails with "nil fn".
  common::Status iter_prefix(common::ByteSpan prefix, const Visitor& visit) const;
  // Deletes the keys k with start <= k < end (an empty end: no upper bound). A back end without
  // range deletion scans instead: the keys under the start key's family prefix (the start key cut
  // after its last ':', or all of it) in the range are deleted in one batch; keys of the range
  // outside that prefix are left alone. The LSM back end refuses empty keys with "empty range".
  common::Status delete_range(common::ByteSpan start, common::ByteSpan end);
  // Asks the back end to compact the range; succeeds without doing anything when it cannot.
  common::Status compact_range(common::ByteSpan start, common::ByteSpan end);
  // Flushes, releases the writer lock and leaves a DB without back end. Returns the back end's
  // error, if any; the lock is released either way.
  common::Status close();

 private:
  std::unique_ptr<KvBackend> backend_;
};

// Opens the store in `dir` for writing with the named back end. `cache_mib` sizes the LSM block
// cache (0 or less: the engine's default); `sync_mode` is parse_sync_mode's text for the LSM back
// end and ignored by filekv. `clock` stamps the writer lock's lines; taking over a lock left by a
// process that is gone, and writes lost to a damaged write-ahead log (lsm_kv.h), are said on `log`
// (null: standard error). Errors: parse_backend's, "invalid sync mode (safe|normal|fast)",
// kDatadirLockedError (writer_lock.h) while another process writes the store, file and engine errors.
common::Result<DB> open_with_backend(const std::filesystem::path& dir, std::string_view backend, std::int64_t cache_mib,
                                     std::string_view sync_mode, const common::Clock& clock = common::real_clock(),
                                     common::Logger* log = nullptr);

// The back end open_with_backend (or, with `read_only`, open_read_only_with_backend) puts under its
// DB, for a caller that wraps it before handing it to a DB.
common::Result<std::unique_ptr<KvBackend>> open_kv_backend(const std::filesystem::path& dir, std::string_view backend,
                                                           std::int64_t cache_mib, std::string_view sync_mode,
                                                           bool read_only, const common::Clock& clock,
                                                           common::Logger* log = nullptr);

// As open_with_backend without the writer lock; the sync mode is ignored and every write fails.
common::Result<DB> open_read_only_with_backend(const std::filesystem::path& dir, std::string_view backend,
                                               std::int64_t cache_mib);

}  // namespace tarvel::store
