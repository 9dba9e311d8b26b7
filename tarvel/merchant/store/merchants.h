#pragma once
// Merchants and their wallet records. Lookups that find no row answer nothing and no error;
// listings are newest `created_at` first and unlimited.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the merchant as given; an id that exists fails on the primary key.
[[nodiscard]] common::Status create_merchant(Db db, const Merchant& merchant);
[[nodiscard]] common::Result<std::optional<Merchant>> get_merchant(Db db, std::string_view id);
// Every merchant, in any state.
[[nodiscard]] common::Result<std::vector<Merchant>> list_merchants(Db db);

// Inserts the record as given.
[[nodiscard]] common::Status create_wallet(Db db, const WalletRecord& wallet);
// The record in any state, "deleted" included.
[[nodiscard]] common::Result<std::optional<WalletRecord>> get_wallet(Db db, std::string_view id);
// The merchant's records that are not deleted.
[[nodiscard]] common::Result<std::vector<WalletRecord>> list_wallets(Db db, std::string_view merchant_id);
// The records of every merchant whose address is exactly `address` trimmed, not deleted.
[[nodiscard]] common::Result<std::vector<WalletRecord>> list_wallets_by_address(Db db, std::string_view address);
// Soft delete: the merchant's record becomes "deleted", updated now. kNotFoundError when no row
// changed: an unknown id, another merchant's wallet, or one deleted already.
[[nodiscard]] common::Status delete_wallet(Db db, std::string_view merchant_id, std::string_view wallet_id);

}  // namespace tarvel::merchant
