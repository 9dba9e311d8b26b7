#pragma once
// The library exports the program links, by name and address. The table holds a relocation for
// every one of them, so the dynamic loader resolves them all when the program starts (a library
// without one of them fails the start, not a later call), including the status getters and
// manifests that the program calls directly or not at all.

#include <span>
#include <string_view>

namespace tarvel::murokffi {

struct LinkedExport {
  std::string_view name;
  const void* address;
};

std::span<const LinkedExport> linked_exports();

}  // namespace tarvel::murokffi
