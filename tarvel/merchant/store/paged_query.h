#pragma once
// Inside the merchant store's .cpp files only: one page of a merchant's list in list order
// (list_pages.h), the statement walking the table's (merchant_id, created_at DESC, state) index.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/sqlite/statement.h"
#include "tarvel/merchant/store/list_pages.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// The page of `table`'s rows of `merchant_id` after `after` (from the first row when nothing), at
// most `rows` of them, each read by `read` from `columns`.
template <typename Read>
auto read_page(const Db& db, std::string_view table, std::string_view columns, std::string_view merchant_id,
               const std::optional<ListPosition>& after, int rows, Read read)
    -> ListPage<decltype(read(std::declval<sql::Row&>()))> {
  using Record = decltype(read(std::declval<sql::Row&>()));
  static constexpr std::string_view kAfter =
      "AND created_at <= ?3 AND (created_at < ?3 OR state > ?4 OR (state = ?4 AND rowid > ?5))";
  const std::string text = fmt::format(
      "SELECT {}, created_at, state, rowid FROM {} WHERE merchant_id = ?1 {} "
      "ORDER BY created_at DESC, state, rowid LIMIT ?2",
      columns, table, after ? kAfter : std::string_view());
  sql::Prepared statement(db, text);
  if (after) {
    sql::bind_all(*statement, merchant_id, rows, after->created_at, after->state, after->rowid);
  } else {
    sql::bind_all(*statement, merchant_id, rows);
  }
  ListPage<Record> page;
  ListPosition last;
  while (statement->executeStep()) {
    sql::Row row(*statement);
    page.rows.push_back(read(row));
    last = ListPosition{.created_at = row.integer(), .state = row.text(), .rowid = row.integer()};
  }
  if (static_cast<int>(page.rows.size()) == rows) page.next = std::move(last);
  return page;
}

}  // namespace tarvel::merchant
