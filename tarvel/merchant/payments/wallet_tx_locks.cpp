#include "tarvel/merchant/payments/wallet_tx_locks.h"

#include <filesystem>

#include "common/strings.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::merchant {

common::Status cancel_wallet_tx_locks(const Service& service, std::string_view wallet_dir, std::string_view txid_hex) {
  const std::string_view trimmed = common::trim_space(txid_hex);
  if (trimmed.empty()) return {};
  auto txid = rpcclient::parse_hex32(trimmed);
  if (!txid) return std::unexpected(std::move(txid.error()));
  auto opened = wallet::open_ring_sqlite(std::filesystem::path(std::string(wallet_dir)), service.wallet_options());
  if (!opened) return std::unexpected(std::move(opened.error()));
  wallet::SQLiteStore& store = *opened->store;
  // Each step only once the one before it held: an entry closed, or tracked inputs forgotten, while
  // an input is still frozen would leave nothing that could ever unfreeze it.
  if (auto cleared = store.clear_tracked_inputs_frozen(*txid); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  if (auto closed = store.update_sent_transaction_state(*txid, "canceled", "user-canceled", "canceled from dashboard");
      !closed) {
    return closed;
  }
  return store.delete_tracked_inputs(*txid);
}

}  // namespace tarvel::merchant
