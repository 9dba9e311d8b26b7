#include "tarvel/merchant/service/table_counts.h"

#include <chrono>

namespace tarvel::merchant {

common::Result<TableCounts::Counts> TableCounts::at(Store& store, common::Time now) {
  common::MutexLock lock(mutex_);
  // A clock set back reads again rather than keeping the counts until it has caught up.
  if (read_at_ && *read_at_ <= now && now - *read_at_ < std::chrono::seconds(1)) return counts_;
  auto counts = debug_counts(store);
  if (!counts) {
    read_at_.reset();
    return counts;
  }
  counts_ = std::move(*counts);
  read_at_ = now;
  return counts_;
}

}  // namespace tarvel::merchant
