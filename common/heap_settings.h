#pragma once
// Allocator settings for a process that proves and verifies private transfers. A transfer's proof
// and the working buffers of its verification are megabytes each, allocated and freed many times
// per transfer. Under the allocator's defaults such blocks are mapped for each use and unmapped when
// freed (or trimmed off a heap's top): every verification then faults its pages in afresh, and an
// unmap on one thread interrupts the others to flush their address translations, so a block's
// transfers verified side by side mostly wait on the kernel. These settings keep freed blocks up to
// the allocator's largest heap block in the heap for the next use.
//
// Threading: call once, at the start of the process, before it starts other threads.

namespace common {

void keep_large_blocks_for_reuse();

}  // namespace common
