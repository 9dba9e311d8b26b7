#include "tarvel/state/store/file_kv.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/files.h"
#include "tarvel/state/store/filekv_format.h"
#include "tarvel/state/store/writer_lock.h"

namespace tarvel::store {

namespace {

bool has_prefix(common::ByteSpan key, common::ByteSpan prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

class FileKv final : public KvBackend {
 public:
  FileKv(std::filesystem::path dir, std::optional<WriterLock> lock, KvMap map)
      : data_path_(dir / "filekv.dat"), temp_path_(dir / "filekv.dat.tmp"), lock_(std::move(lock)),
        map_(std::move(map)) {}

  common::Status close() override {
    common::Status rewritten = read_only() ? common::Status{} : rewrite();
    lock_.reset();
    return rewritten;
  }

  common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const override {
    std::shared_lock read(mutex_);
    auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    return found->second;
  }

  common::Status put(common::ByteSpan key, common::ByteSpan value) override {
    return change([&] { map_.insert_or_assign(common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end())); });
  }

  common::Status del(common::ByteSpan key) override {
    return change([&] {
      if (auto found = map_.find(key); found != map_.end()) map_.erase(found);
    });
  }

  common::Status write_batch(const Batch& batch) override {
    return change([&] {
      for (const common::Bytes& key : batch.dels()) {
        if (auto found = map_.find(key); found != map_.end()) map_.erase(found);
      }
      for (const auto& [key, value] : batch.puts()) map_.insert_or_assign(key, value);
    });
  }

  common::Status iter_prefix(common::ByteSpan prefix, const Visitor& visit) const override {
    std::vector<std::pair<common::Bytes, common::Bytes>> matches;
    {
      std::shared_lock read(mutex_);
      for (auto it = map_.lower_bound(prefix); it != map_.end() && has_prefix(it->first, prefix); ++it) {
        matches.emplace_back(it->first, it->second);
      }
    }
    // No lock is held here, so the visitor may write to the store.
    for (const auto& [key, value] : matches) {
      if (!visit(key, value)) break;
    }
    return {};
  }

 private:
  bool read_only() const { return !lock_.has_value(); }

  // Applies `apply` to the map under the write lock, then rewrites the file. A failed rewrite
  // leaves the change in memory; the next successful rewrite stores it.
  template <typename Apply>
  common::Status change(Apply apply) {
    if (read_only()) return common::fail("filekv is read-only");
    {
      std::unique_lock write(mutex_);
      apply();
    }
    return rewrite();
  }

  // Rewrites never overlap, and each encodes the map as it is after the change that asked for it.
  common::Status rewrite() {
    std::lock_guard serial(rewrite_mutex_);
    common::Bytes encoded;
    {
      std::shared_lock read(mutex_);
      encoded = encode_filekv(map_);
    }
    return common::replace_file_durably(data_path_, temp_path_, encoded);
  }

  const std::filesystem::path data_path_;
  const std::filesystem::path temp_path_;
  std::optional<WriterLock> lock_;  // absent when read-only
  // Lock order: rewrite_mutex_, then mutex_ (a leaf lock).
  std::mutex rewrite_mutex_;
  mutable std::shared_mutex mutex_;
  KvMap map_;  // guarded by mutex_
};

}  // namespace

common::Result<std::unique_ptr<KvBackend>> open_file_kv(const std::filesystem::path& dir, bool read_only,
                                                        const common::Clock& clock, common::Logger* log) {
  if (auto made = common::make_directories(dir, 0755); !made) return std::unexpected(made.error());
  std::optional<WriterLock> lock;
  if (!read_only) {
    auto acquired = WriterLock::acquire(dir / "LOCK", clock, log);
    if (!acquired) return std::unexpected(acquired.error());
    lock.emplace(std::move(*acquired));
  }
  const std::filesystem::path data_path = dir / "filekv.dat";
  auto content = common::read_file_if_exists(data_path);
  if (!content) return std::unexpected(content.error());  // the lock is released on the way out
  KvMap map;
  if (*content) {
    auto decoded = decode_filekv(**content);
    if (!decoded) return std::unexpected(common::Error::wrap(fmt::format("decode {}", data_path.string()), decoded.error()));
    map = std::move(*decoded);
  }
  return std::make_unique<FileKv>(dir, std::move(lock), std::move(map));
}

}  // namespace tarvel::store
