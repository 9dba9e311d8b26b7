// The single-file store's rewrite is durable: its temporary file reaches the disk before it is
// renamed over the data file, and the directory after, so a crash can never leave an empty or
// partial data file behind. The order of the system calls is the property, so this test binary
// interposes fsync and rename (forwarding to the C library) and records them while a probe is
// armed, as the allocation probe of the wire tests does for operator new.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/store/db.h"

namespace {

std::mutex probe_mutex;
bool probe_armed = false;           // guarded by probe_mutex
std::vector<std::string> recorded;  // guarded by probe_mutex

void record(std::string event) {
  std::lock_guard lock(probe_mutex);
  if (probe_armed) recorded.push_back(std::move(event));
}

std::string fd_path(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  record("sync " + fd_path(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  record(std::string("rename ") + from + " -> " + to);
  return real(from, to);
}

namespace tarvel::store {
namespace {

// Records the interposed calls made while it lives.
class SyscallProbe {
 public:
  SyscallProbe() {
    std::lock_guard lock(probe_mutex);
    recorded.clear();
    probe_armed = true;
  }
  ~SyscallProbe() {
    std::lock_guard lock(probe_mutex);
    probe_armed = false;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(probe_mutex);
    return recorded;
  }
};

TEST(FileKvDurability, TemporaryFileIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  common::testing::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  auto db = open_with_backend(root, "filekv", 0, "");
  ASSERT_TRUE(db) << db.error().message();
  const std::vector<std::string> one_rewrite = {
      "sync " + root + "/filekv.dat.tmp",
      "rename " + root + "/filekv.dat.tmp -> " + root + "/filekv.dat",
      "sync " + root,
  };
  {
    SyscallProbe probe;
    ASSERT_TRUE(db->put(common::as_bytes("b2:k"), common::as_bytes("v")));
    EXPECT_EQ(probe.events(), one_rewrite);
  }
  {
    SyscallProbe probe;
    Batch batch;
    batch.del(common::as_bytes("b2:k"));
    ASSERT_TRUE(db->write_batch(batch));
    ASSERT_TRUE(db->close());
    std::vector<std::string> two_rewrites = one_rewrite;
    two_rewrites.insert(two_rewrites.end(), one_rewrite.begin(), one_rewrite.end());
    EXPECT_EQ(probe.events(), two_rewrites);
  }
}

}  // namespace
}  // namespace tarvel::store
