/*
 * Holds the two loops that the schema steps share: one executes statements in order, the other
 * adds columns.
 */
#include "tarvel/merchant/store/schema.h"

#include "common/sqlite/database.h"
#include "common/sqlite/statement.h"

namespace tarvel::merchant::schema {

common::Status run_all(Db db, std::span<const std::string_view> statements) {
  return sql::guarded([&]() -> common::Status {
    for (std::string_view statement : statements) db.sqlite().exec(std::string(statement));
    return {};
  });
}

common::Status add_missing_columns(Db db, std::span<const ColumnAddition> additions) {
  for (const ColumnAddition& addition : additions) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS form, so the check for the column is what makes a
    // repeated open harmless.
    auto added =
        common::sqlite::add_column_if_missing(db.sqlite(), addition.table, addition.column, addition.definition);
    if (!added) return added;
  }
  return {};
}

}  // namespace tarvel::merchant::schema
