#pragma once
// The row counts of the store's base tables (debug_counts) for the health answer, read at most once
// a second: each count walks a whole table, and the health answer may be asked for thousands of
// times a second. The counts are the tables' own, read from the store, since other processes may
// write the same file (counters kept by this one would drift); they may be up to a second old.
//
// Threading: any task; one read at a time, and callers arriving meanwhile get its counts.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

class TableCounts {
 public:
  using Counts = std::map<std::string, std::int64_t>;

  // The counts read last when they were read within the second before `now`; else read now. A
  // failed read is returned and kept for nothing: the next call reads again.
  common::Result<Counts> at(Store& store, common::Time now);

 private:
  common::Mutex mutex_;
  std::optional<common::Time> read_at_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

}  // namespace tarvel::merchant
