#include "common/heap_settings.h"

#include <malloc.h>

namespace common {
namespace {

// Blocks up to this size come from the heap rather than from a mapping of their own: the most the
// allocator takes, far above a proof's few megabytes.
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;

// Free memory at the top of a heap goes back to the kernel only beyond this: room for the working
// buffers of the verifications one thread runs in turn.
constexpr int kKeptFreeHeapTop = 128 * 1024 * 1024;

}  // namespace

void keep_large_blocks_for_reuse() {
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeapTop);
}

}  // namespace common
