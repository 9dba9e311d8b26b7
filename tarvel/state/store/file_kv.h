#pragma once
// The single-file back end `filekv`: the whole map lives in memory and every write rewrites one
// data file, dir/filekv.dat, through dir/filekv.dat.tmp (synced, renamed over it, directory
// synced), so the data file is always a complete map: the old one or the new one. Meant for small
// stores, snapshots and tools: each write costs a rewrite of everything.
//
// The writer lock is dir/LOCK. No range deletion or compaction capability.

#include <filesystem>
#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "tarvel/state/store/kv_backend.h"

namespace tarvel::store {

// Creates `dir` (mode 0755), takes the writer lock unless `read_only`, and loads the data file
// (missing or empty: an empty map). A read or decode failure releases the lock and is returned.
// Writes to a read-only back end fail with "filekv is read-only".
// A writer lock taken over is said on `log` (writer_lock.h).
common::Result<std::unique_ptr<KvBackend>> open_file_kv(const std::filesystem::path& dir, bool read_only,
                                                        const common::Clock& clock, common::Logger* log = nullptr);

}  // namespace tarvel::store
