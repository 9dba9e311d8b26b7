#pragma once
// Payment intents: a request to be paid a fixed amount on a receive address that belongs to that
// intent alone, so that every incoming output names exactly one intent. Every intent takes its
// address from the merchant's address pool (store/address_pool.h); a wallet's own address or a
// wallet made for the intent is never used. Credits come from the trusted local scanner's reports
// (scanner_reports.h); the credited sum reaching the amount confirms the intent.
//
// "payment_intent.confirmed" is emitted once per intent: only the caller whose conditional write
// moved the intent to "confirmed" (confirm_payment_intent) announces it, in the transaction of that
// write, so racing scanner reports and refreshes send one event between them and a stop never
// separates the two.
//
// Threading: any number of request tasks and the background pass at once; no service lock is
// taken. The pool entry is taken inside one store transaction, so concurrent creations never share
// an address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The refusal of an intent that asks for a wallet of its own or a wallet's main address.
inline constexpr std::string_view kPoolOnlyRefusal =
    "payment intents require a unique address_pool receive address; dedicated/server-generated wallets and wallet "
    "main-address fallback are disabled by TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1";
// Added to a refresh's wallet status when the intent has no credit and no pool address.
inline constexpr std::string_view kPoolRequiredMarker = "TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1";
inline constexpr std::string_view kCreditPolicy =
    "wallet-balance fallback disabled; confirm payment intents only through unique address_pool scanner-output "
    "credits";
inline constexpr std::string_view kPoolAllocationError =
    "address_pool receive address required but none could be assigned";

// The body of POST /api/v1/payment-intents.
struct CreatePaymentIntentRequest {
  std::string wallet_id{};  // must be blank
  std::uint64_t amount = 0;
  std::string currency{};
  std::string order_ref{};
  std::optional<std::string> metadata{};  // the JSON text of "metadata" as sent; absent when not sent
  std::int64_t expires_in_sec = 0;        // 0 or less: no expiry
  bool dedicated_wallet = false;          // must be false
};

// Reads the body's fields ("wallet_id", "amount", "currency", "order_ref", "metadata" as its raw
// text, "expires_in_sec", "dedicated_wallet"); a value of the wrong kind fails.
[[nodiscard]] common::Status read_json(common::json_view::Value value, CreatePaymentIntentRequest& out);
// The request as JSON (for the audit log): every field, "metadata" as sent or null.
void write_json(common::JsonWriter& w, const CreatePaymentIntentRequest& request);

// Creates the merchant's intent on its first available pool address (lowest receive index, then
// oldest), "awaiting_payment", and emits "payment_intent.created" in the same transaction (a failed
// emission creates nothing and takes no address, and is returned). Currency
// trimmed, else the configured default; order reference trimmed; metadata trimmed, "{}" when
// empty; expiry now plus the lifetime when it is above 0, else the zero time. Errors, checked in
// this order: "amount required"; kPoolOnlyRefusal for a dedicated wallet or a non-blank wallet id;
// "expires_in_sec out of range" for a lifetime that ends after the year 9999; kPoolAllocationError
// + ": " + the store's error (an empty pool included); "payment intent address_pool assignment
// failed" when the stored intent cannot be read back. A refusal takes no pool entry.
[[nodiscard]] common::Result<PaymentIntent> create_payment_intent(const Service& service, std::string_view merchant_id,
                                                                  const CreatePaymentIntentRequest& request);

// What a refresh gives: the intent as stored afterwards, and the status of its wallet.
struct RefreshedPaymentIntent {
  PaymentIntent payment_intent;
  WalletStatus wallet_status;
};
void write_json(common::JsonWriter& w, const RefreshedPaymentIntent& refreshed);

// Syncs the intent's wallet and confirms the intent when its credited sum reaches the amount. The
// sum is read only from a wallet whose files the service holds: the scanner's credits for an intent
// on a pool address, else the wallet's own received outputs (its 256 newest); a client-held wallet
// gives 0. A sum of 0 on an intent without a pool address adds "payment_intent_address_pool_
// required_marker" and "payment_credit_policy" to the status. An intent confirmed before is
// returned as it is. Errors: "payment intent not found", "payment intent not owned by merchant"
// (before any wallet is touched), must_merchant_wallet's, the sync's, the store's when the credits of the
// wallet-level scan cannot be written; a failed confirmation is left for a later refresh.
// `synced`, when given, is the status of the intent's wallet as the caller has just synced it (the
// runtime pass syncs every wallet before it refreshes the intents): the refresh reads it instead of
// syncing the wallet once more.
[[nodiscard]] common::Result<RefreshedPaymentIntent> refresh_payment_intent(const Service& service,
                                                                            std::string_view merchant_id,
                                                                            std::string_view intent_id,
                                                                            const WalletStatus* synced = nullptr);

// Confirms the intent with `credited` unless it is confirmed already, and when this call's write
// moved it, emits "payment_intent.confirmed" with the stored intent, in the same transaction.
// Whether this call confirmed it; the store's error (the write's or the emission's: then nothing
// changed).
[[nodiscard]] common::Result<bool> confirm_and_announce(Store& store, const PaymentIntent& intent,
                                                        std::uint64_t credited);

}  // namespace tarvel::merchant
