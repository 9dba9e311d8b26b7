#pragma once
// What every store back end implements (the single-file `filekv` and the LSM `lsm`), and the two
// capabilities only some of them have, which DB probes at run time.
//
// Threading: every operation but close() may be called from several threads at once.

#include <functional>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/state/store/batch.h"

namespace tarvel::store {

// Receives one key and its value and answers whether to go on. Both spans stay valid until it
// returns; copy them to keep them.
using Visitor = std::function<bool(common::ByteSpan key, common::ByteSpan value)>;

class KvBackend {
 public:
  virtual ~KvBackend() = default;

  // Flushes and releases the writer lock. REQUIRES: no other call running or following.
  virtual common::Status close() = 0;
  virtual common::Status del(common::ByteSpan key) = 0;
  // A copy of the value; nullopt when absent (an empty value is present).
  virtual common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const = 0;
  // Every key that begins with `prefix`, in ascending bytewise order, until `visit` answers false.
  // The iteration sees the store as it was when the call began; `visit` may write to the store.
  // REQUIRES: `visit` is callable.
  virtual common::Status iter_prefix(common::ByteSpan prefix, const Visitor& visit) const = 0;
  virtual common::Status put(common::ByteSpan key, common::ByteSpan value) = 0;
  // Applies the batch atomically: its deletes, then its puts.
  virtual common::Status write_batch(const Batch& batch) = 0;
};

// Deletes the keys k with start <= k < end in one step.
class RangeDeleter {
 public:
  virtual ~RangeDeleter() = default;
  virtual common::Status delete_range(common::ByteSpan start, common::ByteSpan end) = 0;
};

// Compacts the storage of the keys between start and end.
class RangeCompactor {
 public:
  virtual ~RangeCompactor() = default;
  virtual common::Status compact_range(common::ByteSpan start, common::ByteSpan end) = 0;
};

}  // namespace tarvel::store
