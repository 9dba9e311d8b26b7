#pragma once
// Inside the merchant store: the three schema steps that every open runs, in this order. Each
// executes its statements one by one (no enclosing transaction) and returns the first error;
// statements that ran before it stay applied and are repeated harmlessly at the next open.

#include <span>
#include <string_view>
#include <vector>

#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant::schema {

// The base tables (merchants, API keys, wallets, payment intents, transfers, webhook endpoints,
// events, webhook deliveries) with their indexes, then the seven transfer columns that later
// versions added; last, a transfers table that keeps its raw transactions in the middle of the row
// is rebuilt, in one atomic step, with them as its last column.
common::Status migrate_base(Db db);

// The account and security tables: users, sessions, recovery codes, e-mail tokens, merchant
// policies, beneficiaries, audit log, security events, API-key policies.
common::Status migrate_accounts(Db db);

// The payment workflow tables with their version rows, the columns later versions added, and last
// the indexes and version rows whose errors are ignored. Afterwards `missing` holds the unique
// rules whose index is still absent because existing rows break it.
common::Status migrate_workflow(Db db, std::vector<UniqueRule>& missing);

// A column that a table's CREATE statement of an earlier version lacked.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Executes `statements` one by one, stopping at the first error.
common::Status run_all(Db db, std::span<const std::string_view> statements);
// Adds each column its table lacks, in order, stopping at the first error.
common::Status add_missing_columns(Db db, std::span<const ColumnAddition> additions);

}  // namespace tarvel::merchant::schema
