// The benchmarks run under the allocator settings tarvel applies at its start (cli::run), so that
// they measure what the program does.
#include "common/heap_settings.h"

namespace {

const bool allocator_set = (common::keep_large_blocks_for_reuse(), true);

}  // namespace
