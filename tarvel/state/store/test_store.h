#pragma once
// Stores for tests: one opened in a test's own directory, one whose writes fail as a test scripts
// them, and the whole content of a store as one comparable value, so a test can assert that a
// refused call wrote nothing or that an undo restored exactly what was there.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/state/store/db.h"

namespace tarvel::store::testing {

// Opened for writing; "lsm" runs without write-ahead log, the fastest store there is.
inline DB open_test_store(const std::filesystem::path& dir, std::string_view backend = "lsm") {
  auto opened = open_with_backend(dir, backend, 0, "fast");
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : DB();
}

// Which writes (puts, deletes and batches, numbered from 0 since the store was opened) go wrong.
// A test may change them at any time; FaultyBackend::writes() tells how many were made so far.
struct WriteFaults {
  int drop_from = -1;  // this write and every later one never reach the store, though they succeed
                       // (a process stopped there); negative: none
  int refuse_at = -1;  // this write alone fails with "injected write failure" (a full disk); negative: none
};

// It also keeps what it was asked to delete and which prefixes it walked, so that a test can tell
// the store work a call did.
class FaultyBackend final : public KvBackend {
 public:
  // REQUIRES: `faults` outlives the back end.
  FaultyBackend(std::unique_ptr<KvBackend> inner, const WriteFaults& faults)
      : inner_(std::move(inner)), faults_(faults) {}

  common::Status close() override { return inner_->close(); }
  common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const override {
    if (before_read_) before_read_(key);
    if (read_refused(key)) return common::fail("injected read failure");
    return inner_->get(key);
  }
  common::Status iter_prefix(common::ByteSpan prefix, const Visitor& visit) const override {
    {
      common::MutexLock lock(seen_mu_);
      walked_.emplace_back(prefix.begin(), prefix.end());
    }
    if (read_refused(prefix)) return common::fail("injected read failure");
    return inner_->iter_prefix(prefix, visit);
  }
  // From now on every read of a key under `prefix` (a point read, or a walk of a family within
  // it) fails with "injected read failure", as a failing disk would; an empty prefix: none again.
  void refuse_reads_under(common::ByteSpan prefix) {
    common::MutexLock lock(seen_mu_);
    refused_reads_.assign(prefix.begin(), prefix.end());
  }
  void refuse_reads_under(std::string_view prefix) { refuse_reads_under(common::as_bytes(prefix)); }
  // From now on `step` runs before every point read, on the reading thread, with no lock of this
  // back end held, so that a test can let another thread write at a chosen read; empty: none again.
  // REQUIRES: no read runs while it is set.
  void before_reads(std::function<void(common::ByteSpan key)> step) { before_read_ = std::move(step); }
  common::Status del(common::ByteSpan key) override {
    {
      common::MutexLock lock(seen_mu_);
      deleted_.emplace_back(key.begin(), key.end());
    }
    return write([&] { return inner_->del(key); });
  }
  common::Status put(common::ByteSpan key, common::ByteSpan value) override {
    return write([&] { return inner_->put(key, value); });
  }
  common::Status write_batch(const Batch& batch) override {
    bool refused = false;
    {
      common::MutexLock lock(seen_mu_);
      deleted_.insert(deleted_.end(), batch.dels().begin(), batch.dels().end());
      refused = std::ranges::any_of(batch.dels(),
                                    [&](const common::Bytes& key) REQUIRES(seen_mu_) { return under(key, refused_dels_); });
    }
    return write([&]() -> common::Status {
      if (refused) return common::fail("injected write failure");
      return inner_->write_batch(batch);
    });
  }
  // From now on a batch that deletes a key under `prefix` fails with "injected write failure" and
  // writes nothing, as a full disk would, while other writes go through; an empty prefix: none again.
  void refuse_batches_deleting(std::string_view prefix) {
    common::MutexLock lock(seen_mu_);
    refused_dels_.assign(prefix.begin(), prefix.end());
  }
  int writes() const { return writes_; }
  // Every key a delete named (alone or in a batch), in order, whether or not it was stored.
  std::vector<common::Bytes> deleted() const {
    common::MutexLock lock(seen_mu_);
    return deleted_;
  }
  // Every prefix walked, in order.
  std::vector<common::Bytes> walked() const {
    common::MutexLock lock(seen_mu_);
    return walked_;
  }

 private:
  bool read_refused(common::ByteSpan key) const {
    common::MutexLock lock(seen_mu_);
    return under(key, refused_reads_);
  }
  // Whether `key` lies under the non-empty `prefix`.
  static bool under(common::ByteSpan key, const common::Bytes& prefix) {
    return !prefix.empty() && key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
  }

  template <typename Write>
  common::Status write(Write&& inner_write) {
    const int index = writes_++;
    if (index == faults_.refuse_at) return common::fail("injected write failure");
    if (faults_.drop_from >= 0 && index >= faults_.drop_from) return {};
    return inner_write();
  }

  std::unique_ptr<KvBackend> inner_;
  const WriteFaults& faults_;
  int writes_ = 0;
  mutable common::Mutex seen_mu_;  // a leaf
  std::vector<common::Bytes> deleted_ GUARDED_BY(seen_mu_);
  mutable std::vector<common::Bytes> walked_ GUARDED_BY(seen_mu_);
  common::Bytes refused_reads_ GUARDED_BY(seen_mu_);  // the prefix whose reads fail; empty: none
  common::Bytes refused_dels_ GUARDED_BY(seen_mu_);   // a batch deleting a key under it fails; empty: none
  std::function<void(common::ByteSpan key)> before_read_;
};

// Which back end a test store runs on, named as open_with_backend names them: the single file by
// default, or "lsm" with a sync mode, for a measure of what a node pays.
struct StoreChoice {
  std::string_view backend = "filekv";
  std::string_view sync = "safe";
};

// A store in `dir` whose writes go wrong as `faults` says; `*handle` is its back end.
inline DB open_faulty_store(const std::filesystem::path& dir, const WriteFaults& faults, FaultyBackend** handle,
                            StoreChoice choice = {}) {
  auto opened = open_kv_backend(dir, choice.backend, 0, choice.sync, false, common::real_clock());
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return DB();
  auto faulty = std::make_unique<FaultyBackend>(std::move(*opened), faults);
  *handle = faulty.get();
  return DB(std::move(faulty));
}

using StoreImage = std::map<common::Bytes, common::Bytes>;

// Every key of the "b2:" families (or of the family `prefix`) with its value.
inline StoreImage store_image(const DB& db, std::string_view prefix = "b2:") {
  StoreImage seen;
  EXPECT_TRUE(db.iter_prefix(common::as_bytes(prefix), [&](common::ByteSpan key, common::ByteSpan value) {
    seen.emplace(common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end()));
    return true;
  }));
  return seen;
}

}  // namespace tarvel::store::testing
