/*
 * Writes a file on a best-effort basis: the folder comes first, and a failure of either step
 * reaches nobody.
 */
#include "tarvel/p2p/cache_file.h"

#include "common/bytes.h"
#include "common/files.h"

namespace tarvel::p2p {

void write_cache_file_quietly(const std::filesystem::path& path, std::string_view content) {
  if (!common::make_directories(path.parent_path(), 0755)) return;
  (void)common::write_file_atomic(path, common::as_bytes(content), 0644);
}

}  // namespace tarvel::p2p
