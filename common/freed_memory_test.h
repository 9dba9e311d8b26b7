#pragma once
// Tests only: whether memory the process freed still held a text, a secret that should have been
// wiped before its release. The test binary's global allocation functions are replaced
// (freed_memory_test.cpp) so that every block freed through operator delete, on any thread, is
// read just before it goes back to the heap.

#include <string_view>

namespace common::testing {

class FreedMemoryWatch {
 public:
  // Watches until destroyed. REQUIRES: `text` is not empty, outlives the watch and lies in no heap
  // block (a literal); one watch at a time.
  explicit FreedMemoryWatch(std::string_view text);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Whether a block freed since the watch began held the text.
  bool saw_text() const;
};

}  // namespace common::testing
