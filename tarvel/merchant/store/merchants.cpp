/*
 * Stores merchants and wallet records, with one column list and one row reader for each table, so
 * that inserts, selects and readers agree by position. Deleting a wallet rewrites its state and
 * leaves the row in place, so each query on wallets has to decide for itself whether it filters on
 * the state.
 */
#include "tarvel/merchant/store/merchants.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// create_merchant binds ?1 to ?5 in this order, and read_merchant takes the columns in it.
constexpr const char* kMerchantColumns = "id, name, state, created_at, updated_at";
constexpr const char* kWalletColumns =
    "id, merchant_id, label, wallet_dir, address, kind, state, created_at, updated_at";

Merchant read_merchant(sql::Row& row) {
  return Merchant{.id = row.text(), .name = row.text(), .state = row.text(), .created_at = row.time(),
                  .updated_at = row.time()};
}

// Takes nine columns in the order of kWalletColumns. The first seven are all text, so two of them
// swapped would still read and would land in the wrong fields.
WalletRecord read_wallet(sql::Row& row) {
  return WalletRecord{.id = row.text(), .merchant_id = row.text(), .label = row.text(), .wallet_dir = row.text(),
                      .address = row.text(), .kind = row.text(), .state = row.text(), .created_at = row.time(),
                      .updated_at = row.time()};
}

}  // namespace

common::Status create_merchant(Db db, const Merchant& m) {
  return sql::guarded([&]() -> common::Status {
    // There is no conflict clause, so a repeated id leaves the stored merchant as it was.
    sql::exec(db, fmt::format("INSERT INTO merchants ({}) VALUES (?1, ?2, ?3, ?4, ?5)", kMerchantColumns),
              m.id, m.name, m.state, m.created_at, m.updated_at);
    return {};
  });
}

common::Result<std::optional<Merchant>> get_merchant(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<Merchant>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM merchants WHERE id = ?1", kMerchantColumns),
                          read_merchant, id);
  });
}

common::Result<std::vector<Merchant>> list_merchants(Db db) {
  return sql::guarded([&]() -> common::Result<std::vector<Merchant>> {
    // Times are stored in whole seconds and there is no second sort key, so the order of merchants
    // created in the same second is not fixed.
    return sql::query_all(db, fmt::format("SELECT {} FROM merchants ORDER BY created_at DESC", kMerchantColumns),
                          read_merchant);
  });
}

common::Status create_wallet(Db db, const WalletRecord& w) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO wallets ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", kWalletColumns), w.id,
              w.merchant_id, w.label, w.wallet_dir, w.address, w.kind, w.state, w.created_at, w.updated_at);
    return {};
  });
}

common::Result<std::optional<WalletRecord>> get_wallet(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<WalletRecord>> {
    // No filter on the state: a caller that must not act on a deleted wallet has to check the
    // state itself.
    return sql::query_one(db, fmt::format("SELECT {} FROM wallets WHERE id = ?1", kWalletColumns),
                          read_wallet, id);
  });
}

common::Result<std::vector<WalletRecord>> list_wallets(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<WalletRecord>> {
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM wallets WHERE merchant_id = ?1 AND state <> 'deleted' ORDER BY created_at DESC",
                    kWalletColumns),
        read_wallet, merchant_id);
  });
}

common::Result<std::vector<WalletRecord>> list_wallets_by_address(Db db, std::string_view address) {
  return sql::guarded([&]() -> common::Result<std::vector<WalletRecord>> {
    // Only the argument is trimmed; the stored address is compared as it is.
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM wallets WHERE address = ?1 AND state <> 'deleted' ORDER BY created_at DESC",
                    kWalletColumns),
        read_wallet, common::trim_space(address));
  });
}

common::Status delete_wallet(Db db, std::string_view merchant_id, std::string_view wallet_id) {
  return sql::guarded([&]() -> common::Status {
    // The state test is part of the UPDATE, so check and change are one statement. A second
    // deletion changes no row, and updated_at keeps the time of the first.
    const int changed = sql::exec(db,
                                  "UPDATE wallets SET state = 'deleted', updated_at = ?1 "
                                  "WHERE id = ?2 AND merchant_id = ?3 AND state <> 'deleted'",
                                  db.now(), wallet_id, merchant_id);
    // The count does not say which condition failed, so the caller gets the same error for each.
    if (changed == 0) return common::fail(kNotFoundError);
    return {};
  });
}

}  // namespace tarvel::merchant
