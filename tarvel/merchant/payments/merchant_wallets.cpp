/*
 * Creates, reuses, hides and reports on a merchant's wallet records, leaving the keys with the
 * caller. Creation makes or checks the wallet first, because its address decides whether a record
 * of the workspace is reused or a new one stored. Generated keys travel only in the returned
 * result, while the stored record and the event payloads are built from public fields. Deletion
 * and sync emit their event after the work has succeeded, and a failed emit does not change the
 * answer. Balance emits nothing and takes one of two paths, depending on whether the service holds
 * the wallet's files.
 */
#include "tarvel/merchant/payments/merchant_wallets.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/secret_input.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kClientHeldPolicy = "client-held-only";
constexpr std::string_view kAddressOnly = "address_only";

// Only the blank kind and two exact spellings are folded: " merchant " becomes "non_custodial",
// while "Merchant" stays as written, since letter case is kept and other kinds are not checked.
std::string wallet_kind(std::string_view kind) {
  kind = common::trim_space(kind);
  if (kind.empty() || kind == "merchant" || kind == "merchant_managed") return "non_custodial";
  return std::string(kind);
}

// What provision hands to create_wallet: the canonical mode name instead of the alias asked for,
// and the wallet itself. In the client_address mode only the config's address is filled in.
struct Provisioned {
  std::string mode;
  wallet::RingWalletConfig config;
};

// Compares the mode exactly, so the caller must trim and lower-case it and replace a blank one
// first. It touches neither the store nor the disk, so an error here leaves nothing to undo. For
// example, "restore" and "mnemonic" both come back as "restore_mnemonic".
common::Result<Provisioned> provision(std::string_view mode, const CreateWalletRequest& request) {
  if (mode == "create" || mode == "new") {
    auto config = wallet::generate_ring_wallet_config(&merchant_chain_params());
    if (!config) return common::fail(config.error());
    return Provisioned{"create", std::move(*config)};
  }
  if (mode == "restore_mnemonic" || mode == "restore" || mode == "mnemonic") {
    auto config = wallet::ring_wallet_config_from_mnemonic(&merchant_chain_params(), request.mnemonic.view());
    if (!config) return common::fail(config.error());
    return Provisioned{"restore_mnemonic", std::move(*config)};
  }
  if (mode == "client_address" || mode == "address_only" || mode == "watch_address") {
    const std::string_view address = common::trim_space(request.address);
    if (address.empty()) return common::fail("address required for client_address wallet mode");
    // Decoding serves only as a check: the decoded value is dropped and the address is kept in the
    // caller's own spelling, trimmed. This is why create_wallet compares addresses without regard
    // to letter case.
    if (auto decoded = addr::decode_ring_address(&merchant_chain_params(), address); !decoded) {
      return common::fail(common::Error::wrap("bad Murok-native address", decoded.error()));
    }
    Provisioned made{"client_address", {}};
    made.config.address = std::string(address);
    return made;
  }
  // Named apart from the unknown modes so that a caller still using key import learns which modes
  // replace it.
  if (mode == "import" || mode == "private_keys" || mode == "import_private_keys") {
    return common::fail(
        "legacy scan/spend private-key import disabled; use create, restore_mnemonic, or client_address");
  }
  return common::fail("wallet mode must be create, restore_mnemonic, or client_address");
}

// The warnings naming another workspace's record of the address: its merchant id, then its label.
constexpr std::string_view kReuseDuplicateWarning =
    "This address is already attached to another workspace (merchant_id={}, label={}).";
// Both templates are formatted at run time, so the compiler does not check their placeholders:
// each must keep two, merchant id first and label second, to match the arguments in
// add_duplicate_warnings.
constexpr std::string_view kNewDuplicateWarning =
    "Duplicate address warning: this address is already attached to another workspace (merchant_id={}, label={}).";

// One `warning` per record of another merchant holding the address; none when they cannot be listed.
void add_duplicate_warnings(const Service& service, std::string_view merchant_id, std::string_view address,
                            std::string_view warning, std::vector<std::string>& warnings) {
  // The warnings are advice only, so a failed lookup drops them and does not stop the creation.
  auto holders = list_wallets_by_address(service.store(), address);
  if (!holders) return;
  for (const WalletRecord& holder : *holders) {
    if (holder.merchant_id != merchant_id) {
      warnings.push_back(fmt::format(fmt::runtime(warning), holder.merchant_id, holder.label));
    }
  }
}

// The payloads of the wallet events, keys in byte order.
struct WalletCreated {
  // Borrowed, as in the other payload structs: the result must outlive the emit call that writes
  // it.
  const WalletProvisionResult& result;
};
// Leaves out wallet_export on purpose of secrecy: it can carry the keys and the mnemonic, which
// must not reach the stored event. A field added to WalletProvisionResult appears here only when
// it is written out by name.
void write_json(common::JsonWriter& w, const WalletCreated& c) {
  w.begin_object()
      .field("mode", c.result.mode)
      .field("unlock_state", c.result.unlock_state)
      .field("wallet", c.result.wallet)
      .field("wallet_secret_policy", kClientHeldPolicy)
      .field("warnings", c.result.warnings)
      .end_object();
}

struct WalletDeleted {
  const DeletedWallet& deleted;
};
void write_json(common::JsonWriter& w, const WalletDeleted& d) {
  w.begin_object()
      .field("address", d.deleted.address)
      .field("delete_mode", "metadata_soft_delete")
      .field("secret_boundary",
             "local vault deletion is performed in browser; VPS only hides public wallet metadata from this workspace")
      .field("wallet_id", d.deleted.wallet_id)
      .end_object();
}

struct WalletSynced {
  const WalletRecord& record;
  std::uint64_t discovered;
  const WalletStatus& status;
};
void write_json(common::JsonWriter& w, const WalletSynced& s) {
  w.begin_object()
      .field("address", s.record.address)
      .field("discovered_outputs", s.discovered)
      .field("status", s.status)
      .field("wallet_id", s.record.id)
      .field("wallet_kind", s.record.kind)
      .field("wallet_label", s.record.label)
      .end_object();
}

}  // namespace

const params::ChainParams& merchant_chain_params() {
  // Built once, on the first call, and shared by concurrent requests, since C++ makes the
  // initialization of a local static thread-safe. The empty environment keeps the process's own
  // variables from changing the parameters.
  static const params::ChainParams params = *params::active(params::empty_env());
  return params;
}

void write_json(common::JsonWriter& w, const DeletedWallet& d) {
  w.begin_object()
      .field("address", d.address)
      .field("note",
             "Wallet metadata hidden from this workspace. Local vault/private material must be forgotten in the "
             "browser separately; dashboard does that automatically when using Forget wallet.")
      .field("ok", true)
      .field("state", "deleted")
      .field("wallet_id", d.wallet_id)
      .end_object();
}

common::Result<WalletProvisionResult> create_wallet(const Service& service, std::string_view merchant_id,
                                                    const CreateWalletRequest& request) {
  const std::string_view label = common::trim_space(request.label);
  const std::string mode = common::to_lower(common::trim_space(request.mode));
  const common::Time now = service.now();
  // The id and folder are chosen before it is known whether they are needed; when an existing
  // record is reused, both are discarded.
  const std::string id = new_id("wal");
  const std::filesystem::path dir = std::filesystem::path(service.config().wallets_root) / merchant_id / id;

  auto provisioned = provision(mode.empty() ? "create" : mode, request);
  if (!provisioned) return common::fail(provisioned.error());
  WalletProvisionResult result{.mode = std::move(provisioned->mode),
                               .wallet_export = std::move(provisioned->config),
                               .unlock_state = std::string(kAddressOnly)};
  // The exported wallet belongs to the caller, for whom a database path on this server would mean
  // nothing.
  result.wallet_export.db_path.clear();
  std::error_code ignored;
  // With an error code the call does not throw: an absent folder counts as success, and a failed
  // removal does not stop the creation.
  std::filesystem::remove_all(dir, ignored);
  // A view into result.wallet_export, used down to the duplicate warnings below, so that address
  // must not be moved or changed before then.
  const std::string_view address = common::trim_space(result.wallet_export.address);

  auto existing = list_wallets(service.store(), merchant_id);
  if (!existing) return common::fail(existing.error());
  // The first match ends the call before anything is stored or emitted. The existing record comes
  // back with its own id, label and kind, and the requested label and kind are ignored. The export
  // still holds the wallet just provisioned, so restoring a mnemonic whose address is already
  // recorded returns its keys again.
  for (const WalletRecord& record : *existing) {
    if (!common::equal_fold_ascii(common::trim_space(record.address), address)) continue;
    result.warnings.emplace_back(kReuseWarning);
    if (request.unlock_for_balance) result.warnings.emplace_back(kUnlockWarning);
    add_duplicate_warnings(service, merchant_id, address, kReuseDuplicateWarning, result.warnings);
    result.wallet = record;
    result.note = kReuseNote;
    return result;
  }

  result.warnings = {std::string(kSecretWarning), std::string(kMnemonicWarning)};
  if (request.unlock_for_balance) result.warnings.emplace_back(kUnlockWarning);
  add_duplicate_warnings(service, merchant_id, address, kNewDuplicateWarning, result.warnings);
  // Takes the address alone from the export, so no key material enters the record. Both timestamps
  // share the one reading of the clock taken at the start.
  result.wallet = WalletRecord{.id = id,
                               .merchant_id = std::string(merchant_id),
                               .label = label.empty() ? std::string("wallet") : std::string(label),
                               .wallet_dir = dir.string(),
                               .address = result.wallet_export.address,
                               .kind = wallet_kind(request.kind),
                               .state = "waiting_for_unlock",
                               .created_at = now,
                               .updated_at = now};
  // The overload taking the store writes the row. It comes before the event, so a failed write
  // announces no wallet.
  if (auto stored = create_wallet(service.store(), result.wallet); !stored) return common::fail(stored.error());
  (void)emit_event(service.store(), {.merchant_id = merchant_id, .type = "wallet.created", .object_type = "wallet",
                             .object_id = id},
                   WalletCreated{result});
  result.note = kCreationNote;
  return result;
}

common::Result<DeletedWallet> delete_wallet(const Service& service, std::string_view merchant_id,
                                            std::string_view wallet_id) {
  wallet_id = common::trim_space(wallet_id);
  if (wallet_id.empty()) return common::fail("wallet id required");
  // Read before the deletion for two reasons: a missing wallet and another merchant's wallet get
  // separate errors, and the address is needed afterwards for the answer and the event.
  auto record = get_wallet(service.store(), wallet_id);
  if (!record) return common::fail(record.error());
  if (!*record) return common::fail("wallet not found");
  if ((*record)->merchant_id != merchant_id) return common::fail("wallet does not belong to this workspace");
  // The merchant id goes to the store as well, in addition to the ownership check above.
  if (auto deleted = delete_wallet(service.store(), merchant_id, wallet_id); !deleted) {
    return common::fail(deleted.error());
  }
  DeletedWallet deleted{.wallet_id = std::string(wallet_id), .address = (*record)->address};
  (void)emit_event(service.store(), {.merchant_id = merchant_id, .type = "wallet.deleted", .object_type = "wallet",
                             .object_id = wallet_id},
                   WalletDeleted{deleted});
  return deleted;
}

common::Result<WalletStatus> sync_wallet(const Service& service, std::string_view merchant_id,
                                         std::string_view wallet_id) {
  auto record = must_merchant_wallet(service, merchant_id, wallet_id);
  if (!record) return common::fail(record.error());
  WalletSyncOutcome synced = sync_wallet_record(service, &*record, true);
  // A failed sync ends the call here without an event, unlike wallet_balance, which still reports
  // after one.
  if (!synced.result) return common::fail(synced.result.error());
  (void)emit_event(service.store(), {.merchant_id = merchant_id, .type = "wallet.synced", .object_type = "wallet",
                             .object_id = record->id},
                   WalletSynced{*record, synced.discovered, synced.status});
  // Moved only now, because the event payload above refers to this same status.
  return std::move(synced.status);
}

common::Result<WalletStatus> wallet_balance(const Service& service, std::string_view merchant_id,
                                            std::string_view wallet_id) {
  auto record = must_merchant_wallet(service, merchant_id, wallet_id);
  if (!record) return common::fail(record.error());
  // A failed check is an error of its own and is not taken for a client-held wallet; only a clear
  // "no" gives the waiting status.
  auto held = wallet_secrets_available(*record);
  if (!held) return common::fail(held.error());
  if (!*held) return non_custodial_waiting_status(&*record, kBalanceNeedsUnlock);

  const std::filesystem::path dir(std::string(common::trim_space(record->wallet_dir)));
  // The outcome is not tested here: when the node cannot be synced from, the report is still read
  // from the wallet's files, and the error is attached at the end.
  const wallet::SyncOutcome synced = wallet::sync_ring_wallet_from_rpc(
      &service.rpc(), dir, {.batch = kWalletSyncBatch, .wallet = service.wallet_options()});
  // Runs before the report is read, so that the report can reflect what the refresh changed.
  refresh_sent_transactions(service, dir);
  auto status = wallet::ring_wallet_status(dir, service.wallet_options(), service.env());
  if (!status) return common::fail(status.error());
  const auto text = [](std::string_view value) { return wallet::StatusValue{std::string(value)}; };
  (*status)["state"] = text("server_scanner_unlocked");
  (*status)["secret_storage"] = text("server-scanner-unlocked");
  (*status)["balance_available"] = wallet::StatusValue{true};
  (*status)["spendable_available"] = wallet::StatusValue{true};
  (*status)["last_sync_discovered_outputs"] = wallet::StatusValue{synced.discovered};
  // Added beside the other fields, so a caller must look for this key to tell a freshly synced
  // balance from one read after a failed sync.
  if (!synced.status) (*status)["_status_error"] = text(synced.status.error().message());
  return status;
}

}  // namespace tarvel::merchant
