#pragma once
// The library exports the program links, by name and address. The table holds a relocation for
// every one of them, so the dynamic loader resolves them all when the program starts (a library
// without one of them fails the start, not a later call), including the status getters and
// manifests that the program calls directly or not at all. The program keeps the table by checking
// it before any command runs.

#include <span>
#include <string_view>

#include "common/error.h"

namespace tarvel::murokffi {

struct LinkedExport {
  std::string_view name;
  const void* address;
};

std::span<const LinkedExport> linked_exports();

// Fails with "murokcore lacks <name>, ..." naming each entry whose address is null or is not the
// address the loaded library exports under its name. Thread-safe; reads only.
[[nodiscard]] common::Status check_linked_exports(std::span<const LinkedExport> exports = linked_exports());

}  // namespace tarvel::murokffi
