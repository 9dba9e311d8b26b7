#pragma once
// The merchant's long lists (payment intents, transfers) read a page at a time, in list order:
// newest `created_at` first, rows of one second by state, then by row id (the order these lists
// have always had). Each page is one statement that walks the list's index from where the last
// page ended, so a reader holds the store's connection for one page, never for the whole list, and
// keeps no more than a page in memory. A row whose state changes while a reader is between pages
// may move within its second: if that second is where the page ended, it can be shown twice or
// not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::merchant {

// Where a page ended: the sort key of its last row.
struct ListPosition {
  std::int64_t created_at = 0;  // as stored (whole Unix seconds)
  std::string state;
  std::int64_t rowid = 0;
};

template <typename Record>
struct ListPage {
  std::vector<Record> rows;
  // Where the next page starts; nothing when this page was the last.
  std::optional<ListPosition> next;
};

// The rows of a page the service reads.
inline constexpr int kListPageRows = 256;

}  // namespace tarvel::merchant
