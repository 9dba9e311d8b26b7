#include "tarvel/merchant/payments/payment_intents.h"

#include <filesystem>
#include <vector>

#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/wallet_maintenance.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/address_pool.h"
#include "tarvel/merchant/store/payment_credits.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::merchant {
namespace {

// The last second that RFC 3339 text (and so every answer and stored time) can carry: 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastWritableUnixSecond = 253'402'300'799;
// Received outputs of a server-side wallet read per refresh, newest first.
constexpr int kRefreshOutputs = 256;

common::Result<common::Time> expiry_of(const common::Time& now, std::int64_t lifetime_seconds) {
  if (lifetime_seconds <= 0) return common::Time{};
  if (lifetime_seconds > kLastWritableUnixSecond - now.unix_seconds()) {
    return common::fail("expires_in_sec out of range");
  }
  return common::Time::from_unix(now.unix_seconds() + lifetime_seconds).utc();
}

common::Result<PaymentIntent> load_intent(const Service& service, std::string_view id) {
  auto intent = get_payment_intent(service.store(), id);
  if (!intent || !*intent) return common::fail("payment intent not found");
  return std::move(**intent);
}

// The credited sum of the intent as its wallet's files tell it; 0 when the service holds none or
// they cannot be read; the store's error when the credits could not be written. Files that cannot be
// checked are no answer: the intent is not refreshed now (a line says why), and nothing is written.
common::Result<std::uint64_t> credited_from_wallet_files(const Service& service, const WalletRecord& wallet,
                                                         const PaymentIntent& intent) {
  auto held = wallet_secrets_available(wallet);
  if (!held) {
    service.store().log().printf("[WARN] merchant payment intent {}: credits not read this pass: {}", intent.id,
                                 held.error());
    return std::unexpected(std::move(held.error()));
  }
  if (!*held) return 0;
  std::vector<wallet::OwnedOutput> outputs;
  {
    auto opened = wallet::open_ring_sqlite(std::filesystem::path(std::string(common::trim_space(wallet.wallet_dir))),
                                           service.wallet_options());
    if (!opened) return 0;
    outputs = opened->store->list_recent_outputs(kRefreshOutputs).value_or(std::vector<wallet::OwnedOutput>{});
  }  // the wallet database closes before the merchant store is written
  return record_payment_output_credits(service.store(), &intent, outputs);
}

}  // namespace

common::Status read_json(common::json_view::Value value, CreatePaymentIntentRequest& out) {
  // Kept as its raw text, null included; empty text: no such member.
  common::json_view::Value metadata{.kind = common::json_view::Kind::null, .text = {}};
  auto read = common::json_view::Fields::of(value, "CreatePaymentIntentRequest")
                  .field("wallet_id", out.wallet_id)
                  .field("amount", out.amount)
                  .field("currency", out.currency)
                  .field("order_ref", out.order_ref)
                  .field("metadata", metadata)
                  .field("expires_in_sec", out.expires_in_sec)
                  .field("dedicated_wallet", out.dedicated_wallet)
                  .finish();
  if (!metadata.text.empty()) out.metadata = std::string(metadata.text);
  return read;
}

void write_json(common::JsonWriter& w, const CreatePaymentIntentRequest& r) {
  w.begin_object()
      .field("wallet_id", r.wallet_id)
      .field("amount", r.amount)
      .field("currency", r.currency)
      .field("order_ref", r.order_ref)
      .field("metadata", common::RawJson{r.metadata.value_or("null")})
      .field("expires_in_sec", r.expires_in_sec)
      .field("dedicated_wallet", r.dedicated_wallet)
      .end_object();
}

common::Result<PaymentIntent> create_payment_intent(const Service& service, std::string_view merchant_id,
                                                    const CreatePaymentIntentRequest& request) {
  if (request.amount == 0) return common::fail("amount required");
  const common::Time now = service.now().utc();
  PaymentIntent intent{.id = new_id("pi"), .merchant_id = std::string(merchant_id)};
  if (request.dedicated_wallet || !common::trim_space(request.wallet_id).empty()) {
    return common::fail(common::Error(std::string(kPoolOnlyRefusal)));
  }
  auto expires_at = expiry_of(now, request.expires_in_sec);
  if (!expires_at) return common::fail(expires_at.error());

  const std::string_view currency = common::trim_space(request.currency);
  const std::string metadata_text = request.metadata.value_or("");
  const std::string_view metadata = common::trim_space(metadata_text);
  intent.amount = request.amount;
  intent.currency = std::string(currency.empty() ? std::string_view(service.config().default_currency) : currency);
  intent.order_ref = std::string(common::trim_space(request.order_ref));
  intent.metadata_json = metadata.empty() ? "{}" : std::string(metadata);
  intent.state = "awaiting_payment";
  intent.created_at = now;
  intent.updated_at = now;
  intent.expires_at = *expires_at;

  // The intent, its pool address and its event are one change: a failed emission takes no address.
  std::optional<PaymentIntent> created;
  auto recorded = Db(service.store()).atomically([&](Db tx) -> common::Status {
    if (auto allocated = allocate_address_and_create_payment_intent(tx, intent); !allocated) {
      return common::fail(common::Error::wrap(kPoolAllocationError, allocated.error()));
    }
    auto stored = get_payment_intent(tx, intent.id);
    if (!stored || !*stored) return common::fail("payment intent address_pool assignment failed");
    created = std::move(**stored);
    auto emitted = emit_event(tx,
                              {.merchant_id = merchant_id, .type = "payment_intent.created",
                               .object_type = "payment_intent", .object_id = intent.id},
                              *created);
    if (!emitted) return common::fail(emitted.error());
    return {};
  });
  if (!recorded) return common::fail(recorded.error());
  return std::move(*created);
}

void write_json(common::JsonWriter& w, const RefreshedPaymentIntent& r) {
  w.begin_object().field("payment_intent", r.payment_intent).field("wallet_status", r.wallet_status).end_object();
}

common::Result<RefreshedPaymentIntent> refresh_payment_intent(const Service& service, std::string_view merchant_id,
                                                              std::string_view intent_id, const WalletStatus* synced) {
  auto intent = load_intent(service, intent_id);
  if (!intent) return common::fail(intent.error());
  if (intent->merchant_id != merchant_id) return common::fail("payment intent not owned by merchant");
  auto wallet = must_merchant_wallet(service, merchant_id, intent->wallet_id);
  if (!wallet) return common::fail(wallet.error());
  WalletStatus status;
  if (synced != nullptr) {
    status = *synced;
  } else {
    WalletSyncOutcome outcome = sync_wallet_record(service, &*wallet, /*refresh_sent=*/true);
    if (!outcome.result) return common::fail(outcome.result.error());
    status = std::move(outcome.status);
  }

  auto read = credited_from_wallet_files(service, *wallet, *intent);
  if (!read) return common::fail(read.error());
  const std::uint64_t credited = *read;
  if (credited == 0 && !payment_intent_uses_address_pool(service.store(), intent->id)) {
    status["payment_intent_address_pool_required_marker"] = wallet::StatusValue{std::string(kPoolRequiredMarker)};
    status["payment_credit_policy"] = wallet::StatusValue{std::string(kCreditPolicy)};
  }
  // A failed write is left for a later refresh or report. Only the call that confirmed the intent
  // offers the wallet a consolidation of what it received; maintenance is best effort.
  if (credited >= intent->amount && intent->state != "confirmed") {
    if (auto confirmed = confirm_and_announce(service.store(), *intent, credited); confirmed && *confirmed) {
      (void)maybe_start_wallet_maintenance(service, merchant_id, &*wallet, &status, intent->amount,
                                           "payment_intent_confirmed");
    }
  }

  auto reloaded = load_intent(service, intent_id);
  return RefreshedPaymentIntent{.payment_intent = reloaded ? std::move(*reloaded) : std::move(*intent),
                                .wallet_status = std::move(status)};
}

common::Result<bool> confirm_and_announce(Store& store, const PaymentIntent& intent, std::uint64_t credited) {
  // The conditional write and its announcement are one change, so a stop between them cannot lose
  // the event: either both are stored or the intent is still unconfirmed for the next caller.
  bool moved = false;
  auto written = Db(store).atomically([&](Db tx) -> common::Status {
    auto confirmed = confirm_payment_intent(tx, intent.id, credited, store.clock().now().utc());
    if (!confirmed) return common::fail(confirmed.error());
    moved = *confirmed;
    if (!moved) return {};
    auto stored = get_payment_intent(tx, intent.id);
    if (!stored) return common::fail(stored.error());
    const PaymentIntent& announced = *stored ? **stored : intent;
    auto emitted = emit_event(tx,
                              {.merchant_id = announced.merchant_id, .type = "payment_intent.confirmed",
                               .object_type = "payment_intent", .object_id = announced.id},
                              announced);
    if (!emitted) return common::fail(emitted.error());
    return {};
  });
  if (!written) return common::fail(written.error());
  return moved;
}

}  // namespace tarvel::merchant
