/*
 * Opens a store by back-end name and forwards each operation to the one back end a DB owns, after
 * checking that there is one. Both public open functions meet in a private helper that differs
 * only in the read-only flag. Errors from a back end's operations pass through own_failure, so
 * callers can tell a failing store from bad input. Range deletion and compaction are optional
 * abilities, looked up at run time: deletion falls back to a scan and one batch, while compaction
 * does nothing. After close() or a move, the back end is null and operations report "nil db".
 */
#include "tarvel/state/store/db.h"

#include <algorithm>
#include <string>

#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/state/store/file_kv.h"
#include "tarvel/state/store/lsm_kv.h"

namespace tarvel::store {

namespace {

// Whatever a caller was doing, a failure of its store is this node's own (common::kOwnFailure).
using common::own_failure;

common::Error nil_db() { return own_failure(common::Error("nil db")); }

// The family prefix the scanning range deletion walks: the start key up to and including its last
// ':', or the whole key when it has none.
common::ByteSpan scan_prefix(common::ByteSpan start) {
  // Searching backwards makes rend() - last_colon the length up to and including the colon. For
  // "b2:a:2" the last ':' is at index 4, so the distance is 5 and the prefix is "b2:a:".
  const auto last_colon = std::find(start.rbegin(), start.rend(), std::uint8_t(':'));
  if (last_colon == start.rend()) return start;
  return start.first(std::size_t(start.rend() - last_colon));
}

common::Result<DB> open(const std::filesystem::path& dir, std::string_view backend, std::int64_t cache_mib,
                        std::string_view sync_mode, bool read_only, const common::Clock& clock,
                        common::Logger* log) {
  auto opened = open_kv_backend(dir, backend, cache_mib, sync_mode, read_only, clock, log);
  if (!opened) return std::unexpected(opened.error());
  return DB(std::move(*opened));
}

}  // namespace

common::Result<Backend> parse_backend(std::string_view name) {
  const std::string normalized = common::to_lower(common::trim_space(name));
  if (normalized.empty() || normalized == "filekv") return Backend::kFileKv;
  if (normalized == "lsm") return Backend::kLsm;
  return common::fail("unsupported db backend: {}", common::quote(name));
}

common::Result<std::unique_ptr<KvBackend>> open_kv_backend(const std::filesystem::path& dir, std::string_view backend,
                                                           std::int64_t cache_mib, std::string_view sync_mode,
                                                           bool read_only, const common::Clock& clock,
                                                           common::Logger* log) {
  auto kind = parse_backend(backend);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Backend::kFileKv) return open_file_kv(dir, read_only, clock, log);
  LsmOptions options{.cache_mib = cache_mib, .read_only = read_only};
  // A read-only open never parses the sync text, so options.sync keeps its default and a bad text
  // cannot fail the open.
  if (!read_only) {
    auto sync = parse_sync_mode(sync_mode);
    if (!sync) return std::unexpected(sync.error());
    options.sync = *sync;
  }
  return open_lsm_kv(dir / "lsm", options, clock, log);
}

DB& DB::operator=(DB&& other) noexcept {
  // Without this test a self-move would close the store and drop its back end.
  if (this != &other) {
    (void)close();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

common::Result<std::optional<common::Bytes>> DB::get(common::ByteSpan key) const {
  if (!backend_) return std::unexpected(nil_db());
  return own_failure(backend_->get(key));
}

common::Status DB::put(common::ByteSpan key, common::ByteSpan value) {
  if (!backend_) return std::unexpected(nil_db());
  return own_failure(backend_->put(key, value));
}

common::Status DB::del(common::ByteSpan key) {
  if (!backend_) return std::unexpected(nil_db());
  return own_failure(backend_->del(key));
}

common::Status DB::write_batch(const Batch& batch) {
  if (!backend_) return std::unexpected(nil_db());
  return own_failure(backend_->write_batch(batch));
}

common::Status DB::iter_prefix(common::ByteSpan prefix, const Visitor& visit) const {
  if (!backend_) return std::unexpected(nil_db());
  if (!visit) return common::fail(own_failure(common::Error("nil fn")));
  return own_failure(backend_->iter_prefix(prefix, visit));
}

common::Status DB::delete_range(common::ByteSpan start, common::ByteSpan end) {
  if (!backend_) return std::unexpected(nil_db());
  // The cast finds out whether this back end can delete ranges itself; if so, the scan below is
  // skipped and the back end's own rules for empty keys apply.
  if (auto* deleter = dynamic_cast<RangeDeleter*>(backend_.get())) {
    return own_failure(deleter->delete_range(start, end));
  }
  // The scan only collects keys. Nothing is deleted until it has succeeded, so a failed scan
  // leaves the store unchanged.
  Batch batch;
  const BytesLess less;
  auto scanned = backend_->iter_prefix(scan_prefix(start), [&](common::ByteSpan key, common::ByteSpan) {
    // The walk begins at the prefix, not at `start`: for start "b2:a:2" it meets "b2:a:1" first
    // and must go on past it.
    if (less(key, start)) return true;
    if (!end.empty() && !less(key, end)) return false;  // keys ascend: nothing further is in range
    batch.del(key);
    return true;
  });
  if (!scanned) return own_failure(std::move(scanned));
  return own_failure(backend_->write_batch(batch));
}

common::Status DB::compact_range(common::ByteSpan start, common::ByteSpan end) {
  if (!backend_) return std::unexpected(nil_db());
  if (auto* compactor = dynamic_cast<RangeCompactor*>(backend_.get())) {
    return own_failure(compactor->compact_range(start, end));
  }
  return {};
}

common::Status DB::close() {
  // Makes a second close harmless, which the destructor relies on after an explicit close().
  if (!backend_) return {};
  // The status is kept before reset() destroys the back end that produced it.
  common::Status closed = backend_->close();
  backend_.reset();
  return closed;
}

common::Result<DB> open_with_backend(const std::filesystem::path& dir, std::string_view backend, std::int64_t cache_mib,
                                     std::string_view sync_mode, const common::Clock& clock, common::Logger* log) {
  return open(dir, backend, cache_mib, sync_mode, false, clock, log);
}

common::Result<DB> open_read_only_with_backend(const std::filesystem::path& dir, std::string_view backend,
                                               std::int64_t cache_mib) {
  // The empty sync text is never parsed, because the read-only flag skips that step.
  return open(dir, backend, cache_mib, "", true, common::real_clock(), nullptr);
}

}  // namespace tarvel::store
