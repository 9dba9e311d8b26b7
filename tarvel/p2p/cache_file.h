#pragma once
// The node's small cache files (the chosen seed manifest, the current NAT mapping): written whole
// through a temporary file and a rename, the folder made with mode 0755 and the file with 0644.
// A cache that cannot be written only costs a fallback later, so failures are dropped.

#include <filesystem>
#include <string_view>

namespace tarvel::p2p {

void write_cache_file_quietly(const std::filesystem::path& path, std::string_view content);

}  // namespace tarvel::p2p
