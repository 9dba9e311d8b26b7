#pragma once
// A merchant's wallet records. The service is non-custodial: a wallet it generates or restores is
// handed to the caller once, in the answer that creates its record, and only the public record
// (label, address, kind, state) is stored; no wallet file is left on the server. Records of an
// address already in the workspace are reused; an address that another workspace holds is allowed,
// with a warning.
//
// Threading: any number of request tasks at once; the store orders the writes. No service lock is
// taken.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::merchant {

inline constexpr std::string_view kReuseWarning =
    "This is a non-custodial wallet record. By default the VPS stores address metadata only. Keep your 24-word "
    "mnemonic offline.";
inline constexpr std::string_view kUnlockWarning =
    "Server-side scanner unlock is disabled in buildfix8. Use browser client-side balance display; the VPS stores "
    "address metadata only.";
inline constexpr std::string_view kSecretWarning =
    "Non-custodial wallet: secret material must remain in the browser/local wallet. The VPS stores address "
    "metadata only.";
inline constexpr std::string_view kMnemonicWarning =
    "Write down the 24-word mnemonic offline. If you lose it, Tarvel cannot recover funds.";
inline constexpr std::string_view kReuseNote =
    "Existing public wallet record reused. Secrets are returned only in this response and are not stored on the "
    "VPS.";
inline constexpr std::string_view kCreationNote =
    "Client-held wallet record created. Server stores public address/metadata only; no "
    "ringwallet.json/ringwallet.sqlite/mnemonic/private key/scanner key is persisted.";
inline constexpr std::string_view kBalanceNeedsUnlock =
    "balance requires client-side unlock/import; VPS stores address metadata only";

// The production parameters wallets are generated and addresses decoded under.
const params::ChainParams& merchant_chain_params();

// What a caller asks of a new wallet record. The mnemonic stays in wiped memory.
struct CreateWalletRequest {
  std::string label{};
  std::string address{};  // for the address-only modes
  std::string kind{};
  std::string mode{};
  common::SecretString mnemonic{};  // for the restore modes
  bool unlock_for_balance = false;
};

// The record made or reused, and the wallet handed to the caller once: its address, and for the
// "create" and "restore_mnemonic" modes its keys and mnemonic, with an empty database path.
struct WalletProvisionResult {
  WalletRecord wallet{};
  std::string mode{};  // "create", "restore_mnemonic" or "client_address"
  wallet::RingWalletConfig wallet_export{};
  std::string note{};
  std::vector<std::string> warnings{};
  std::string unlock_state{};  // "address_only"
};

// Provisions a wallet for the merchant and stores its public record, "waiting_for_unlock", under
// the wallets root in a folder of the merchant and the new id ("wal"), where nothing is left. Label
// trimmed ("wallet" when blank); kind trimmed, with "", "merchant" and "merchant_managed" becoming
// "non_custodial"; mode trimmed and lower-cased ("create" when blank):
//   "create", "new"                                a new wallet                  -> "create"
//   "restore_mnemonic", "restore", "mnemonic"      the wallet of the mnemonic    -> "restore_mnemonic"
//   "client_address", "address_only", "watch_address"  the ring address only     -> "client_address"
// The address-only modes need a ring address ("address required for client_address wallet mode",
// "bad Murok-native address: <cause>"); "import", "private_keys" and "import_private_keys" are
// refused with the legacy-import text, other modes with "wallet mode must be create,
// restore_mnemonic, or client_address". A record of the merchant with the same address (letter case
// aside) is returned as it is, with the reuse note and warnings, and nothing is stored or emitted;
// otherwise the new record is stored and "wallet.created" emitted (its failure ignored). Warnings
// name every record of other merchants with the address. Nothing is stored on any error.
[[nodiscard]] common::Result<WalletProvisionResult> create_wallet(const Service& service,
                                                                  std::string_view merchant_id,
                                                                  const CreateWalletRequest& request);

// The answer of a soft delete.
struct DeletedWallet {
  std::string wallet_id;
  std::string address;
};
void write_json(common::JsonWriter& w, const DeletedWallet& deleted);

// Hides the merchant's wallet record ("deleted") and emits "wallet.deleted". Errors: "wallet id
// required" (blank), the store's, "wallet not found", "wallet does not belong to this workspace",
// and the store's not-found error for a record deleted already.
[[nodiscard]] common::Result<DeletedWallet> delete_wallet(const Service& service, std::string_view merchant_id,
                                                          std::string_view wallet_id);

// Syncs the merchant's wallet (sync_wallet_record, sent transactions refreshed) and emits
// "wallet.synced"; its status. Errors: must_merchant_wallet's, the sync's.
[[nodiscard]] common::Result<WalletStatus> sync_wallet(const Service& service, std::string_view merchant_id,
                                                       std::string_view wallet_id);

// The merchant's wallet with its balance: for a client-held record the waiting status with
// kBalanceNeedsUnlock; for one with wallet files, the wallet synced from the node (a failed sync
// noted as "_status_error"), its sent transactions refreshed as every refresh of merchantd's
// (refresh_sent_transactions), its report marked unlocked on the server with the outputs this sync
// discovered. No event. Errors: must_merchant_wallet's, the report's.
[[nodiscard]] common::Result<WalletStatus> wallet_balance(const Service& service, std::string_view merchant_id,
                                                          std::string_view wallet_id);

}  // namespace tarvel::merchant
