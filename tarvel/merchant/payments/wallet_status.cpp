#include "tarvel/merchant/payments/wallet_status.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/mutex.h"
#include "common/strings.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::merchant {
namespace {

// The fingerprint of each wallet's last reported status, kept for the service's life, so that a
// change is announced once. Its own mutex makes the compare and the store one step.
class WalletFingerprints {
 public:
  // Stores `fingerprint` as the wallet's last reported status and tells whether it differs from the
  // one stored before (none counts as empty), so of racing reports of one change exactly one sees it.
  bool remember(std::string_view wallet_id, std::string fingerprint) {
    common::MutexLock lock(mu_);
    std::string& stored = fingerprints_[std::string(wallet_id)];
    if (stored == fingerprint) return false;
    stored = std::move(fingerprint);
    return true;
  }

 private:
  common::Mutex mu_;
  std::unordered_map<std::string, std::string> fingerprints_ GUARDED_BY(mu_);  // only grows
};

constexpr std::string_view kBlankReasonHint =
    "wallet is non-custodial; unlock/import keys client-side to sync spendable balance";

// The keys whose values make a status's fingerprint, in order.
constexpr std::string_view kFingerprintKeys[] = {"balance",         "spendable_outputs", "checkpoint_height",
                                                 "checkpoint_gidx", "pending_outgoing",  "frozen_outputs"};

// A value's plain text: numbers in decimal, booleans as true/false, texts as they are, lists as JSON.
std::string plain_text(const wallet::StatusValue& value) {
  return std::visit(
      [&](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, bool>) {
          return held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return held;
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(held);
        } else {
          return common::to_json(value).value_or("");
        }
      },
      value.value);
}

// The payload of "wallet.status_changed".
struct StatusChanged {
  const WalletRecord& record;
  const WalletStatus& status;
};
void write_json(common::JsonWriter& w, const StatusChanged& s) {
  w.begin_object()
      .field("address", s.record.address)
      .field("status", s.status)
      .field("wallet_id", s.record.id)
      .field("wallet_kind", s.record.kind)
      .field("wallet_label", s.record.label)
      .end_object();
}

// Frees the outputs that sends which stopped before recording them left claimed (a process killed
// mid-build, here or in another process on the wallet), each on a line of the store's log, as the
// wallet's own sync command does; a failure is a [WARN] line and changes nothing else. An output a
// live reservation holds stays claimed: its transfer may still go out (its re-send writes the
// journal entry the kill prevented), and a next send that picked it would be refused by the
// reservation.
void release_stopped_claims(const Service& service, const WalletRecord& record, const std::filesystem::path& dir) {
  common::Logger& log = service.store().log();
  auto reserved = list_live_reserved_outputs(service.store(), record.id);
  if (!reserved) {
    log.printf("[WARN] merchant wallet {}: releasing the inputs of stopped sends failed: {}", record.id,
               reserved.error());
    return;
  }
  auto released = wallet::release_abandoned_claims(dir, service.wallet_options(), *reserved);
  if (!released) {
    log.printf("[WARN] merchant wallet {}: releasing the inputs of stopped sends failed: {}", record.id,
               released.error());
    return;
  }
  for (std::uint64_t gidx : *released) {
    log.printf("merchant wallet {}: released frozen output gidx={}: the send that claimed it stopped before "
               "recording it",
               record.id, gidx);
  }
}

WalletSyncOutcome sync_wallet_files(const Service& service, const WalletRecord& record, bool refresh_sent) {
  const std::filesystem::path dir(std::string(common::trim_space(record.wallet_dir)));
  WalletSyncOutcome outcome;
  const wallet::SyncOutcome synced = wallet::sync_ring_wallet_from_rpc(
      &service.rpc(), dir, {.batch = kWalletSyncBatch, .wallet = service.wallet_options()});
  outcome.discovered = static_cast<std::uint64_t>(std::max<std::int64_t>(synced.discovered, 0));
  if (!synced.status) {
    outcome.result = synced.status;
    return outcome;
  }
  if (refresh_sent) refresh_sent_transactions(service, dir);
  release_stopped_claims(service, record, dir);
  auto status = wallet::ring_wallet_status(dir, service.wallet_options(), service.env());
  if (!status) {
    outcome.result = common::fail(status.error());
    return outcome;
  }
  outcome.status = std::move(*status);
  return outcome;
}

}  // namespace

std::int64_t status_count(const WalletStatus& status, std::string_view key) {
  const auto it = status.find(std::string(key));
  if (it == status.end()) return 0;
  if (const auto* value = std::get_if<std::int64_t>(&it->second.value)) return *value;
  if (const auto* value = std::get_if<std::uint64_t>(&it->second.value)) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::int64_t>::max()));
  }
  return 0;
}

std::uint64_t status_amount(const WalletStatus& status, std::string_view key) {
  const auto it = status.find(std::string(key));
  if (it == status.end()) return 0;
  if (const auto* value = std::get_if<std::uint64_t>(&it->second.value)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&it->second.value)) return *value > 0 ? *value : 0;
  return 0;
}

common::Result<bool> wallet_secrets_available(const WalletRecord& record) {
  const std::string_view dir = common::trim_space(record.wallet_dir);
  if (dir.empty()) return false;
  const std::filesystem::path file = std::filesystem::path(std::string(dir)) / wallet::kWalletFileName;
  std::error_code error;
  // A path that does not exist (ENOENT, or ENOTDIR for a part of it that is a file) reads not_found.
  const std::filesystem::file_status found = std::filesystem::status(file, error);
  if (found.type() == std::filesystem::file_type::not_found) return false;
  if (error) return common::fail("wallet files cannot be checked: {}: {}", file.string(), error.message());
  return true;
}

WalletStatus non_custodial_waiting_status(const WalletRecord* record, std::string_view reason) {
  const auto text = [](std::string_view value) { return wallet::StatusValue{std::string(value)}; };
  const bool kinded = record != nullptr && !record->kind.empty();
  return WalletStatus{
      {"wallet_id", text(record != nullptr ? record->id : "")},
      {"wallet_label", text(record != nullptr ? record->label : "")},
      {"address", text(record != nullptr ? record->address : "")},
      {"wallet_kind", text(kinded ? record->kind : "non_custodial")},
      {"state", text("waiting_for_unlock")},
      {"secret_storage", text("client-held-only")},
      {"balance_available", wallet::StatusValue{false}},
      {"spendable_available", wallet::StatusValue{false}},
      {"requires_unlock", wallet::StatusValue{true}},
      {"requires_client_wallet", wallet::StatusValue{true}},
      {"_status_error", text(common::trim_space(reason).empty() ? kBlankReasonHint : reason)},
  };
}

std::string wallet_fingerprint(const WalletStatus* status) {
  if (status == nullptr) return "";
  std::string fingerprint;
  for (std::string_view key : kFingerprintKeys) {
    if (key != kFingerprintKeys[0]) fingerprint += '|';
    const auto found = status->find(std::string(key));
    fingerprint += found == status->end() ? std::string("<nil>") : plain_text(found->second);
  }
  return fingerprint;
}

bool emit_wallet_status_if_changed(const Service& service, const WalletRecord* record, const WalletStatus* status) {
  if (record == nullptr || status == nullptr) return false;
  if (!service.feature_state<WalletFingerprints>().remember(record->id, wallet_fingerprint(status))) return false;
  (void)emit_event(service.store(),
                   {.merchant_id = record->merchant_id, .type = "wallet.status_changed", .object_type = "wallet",
                    .object_id = record->id},
                   StatusChanged{*record, *status});
  return true;
}

void refresh_sent_transactions(const Service& service, const std::filesystem::path& dir) {
  (void)wallet::refresh_ring_wallet_tx_statuses(&service.rpc(), dir, kWalletRefreshLimit, service.wallet_options(),
                                                wallet::reopened_pending);
}

WalletSyncOutcome sync_wallet_record(const Service& service, const WalletRecord* record, bool refresh_sent) {
  WalletSyncOutcome outcome;
  if (record == nullptr) {
    outcome.result = common::fail("wallet not found");
    return outcome;
  }
  auto held = wallet_secrets_available(*record);
  if (!held) {
    outcome.result = std::unexpected(std::move(held.error()));
    return outcome;
  }
  if (*held) {
    outcome = sync_wallet_files(service, *record, refresh_sent);
    if (!outcome.result) return outcome;
  } else {
    outcome.status = non_custodial_waiting_status(record, kWaitingForKeysReason);
  }
  emit_wallet_status_if_changed(service, record, &outcome.status);
  return outcome;
}

common::Error held_wallet_answer(const Service& service, std::string_view wallet_id, std::string_view unmade,
                                 const common::Error& cause) {
  service.store().log().printf("[WARN] merchant wallet {}: {} not made: its database is held by another process: {}",
                               wallet_id, unmade, cause);
  return common::Error::with_cause(fmt::format("wallet {} is busy: its database is held by another process", wallet_id),
                                   cause);
}

common::Result<WalletRecord> must_merchant_wallet(const Service& service, std::string_view merchant_id,
                                                  std::string_view wallet_id) {
  auto record = get_wallet(service.store(), wallet_id);
  if (!record || !*record) return common::fail("wallet not found");
  if ((*record)->merchant_id != merchant_id) return common::fail("wallet not owned by merchant");
  return std::move(**record);
}

}  // namespace tarvel::merchant
