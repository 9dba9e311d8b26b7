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
  auto cleared = store.clear_tracked_inputs_frozen(*txid);
  common::Status closed =
      store.update_sent_transaction_state(*txid, "canceled", "user-canceled", "canceled from dashboard");
  const common::Status forgotten = store.delete_tracked_inputs(*txid);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  if (!closed) return closed;
  return forgotten;
}

}  // namespace tarvel::merchant
