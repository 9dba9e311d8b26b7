#pragma once
// Batch: writes that a store applies atomically, all deletes first and then all puts, so a key that
// is both deleted and put in one batch ends up holding the put value. Rules that undo a block rely
// on this: they delete every key the block created and put back what it spent, in one batch.

#include <cstring>
#include <map>
#include <set>

#include "common/bytes.h"

namespace tarvel::store {

// Bytewise (unsigned, shorter prefix first) order of keys: the order of every store iteration.
// Transparent, so maps keyed by Bytes can be searched with a span.
struct BytesLess {
  using is_transparent = void;
  bool operator()(common::ByteSpan a, common::ByteSpan b) const {
    const std::size_t common_length = a.size() < b.size() ? a.size() : b.size();
    const int order = common_length == 0 ? 0 : std::memcmp(a.data(), b.data(), common_length);
    return order != 0 ? order < 0 : a.size() < b.size();
  }
};

// Not safe for concurrent use; build it on one thread, then hand it to DB::write_batch.
class Batch {
 public:
  using Puts = std::map<common::Bytes, common::Bytes, BytesLess>;
  using Dels = std::set<common::Bytes, BytesLess>;

  // Stores copies; a later put of the same key replaces the earlier value. A put leaves the key
  // among the deletes (and a delete leaves it among the puts): the put still wins.
  void put(common::Bytes key, common::Bytes value) { puts_.insert_or_assign(std::move(key), std::move(value)); }
  void put(common::ByteSpan key, common::ByteSpan value) {
    put(common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end()));
  }
  void del(common::Bytes key) { dels_.insert(std::move(key)); }
  void del(common::ByteSpan key) { del(common::Bytes(key.begin(), key.end())); }

  // Adds every write of `other`, as if each had been made here after this batch's own.
  void merge(const Batch& other) {
    dels_.insert(other.dels_.begin(), other.dels_.end());
    for (const auto& [key, value] : other.puts_) puts_.insert_or_assign(key, value);
  }

  const Puts& puts() const { return puts_; }
  const Dels& dels() const { return dels_; }
  bool empty() const { return puts_.empty() && dels_.empty(); }

 private:
  Puts puts_;
  Dels dels_;
};

}  // namespace tarvel::store
