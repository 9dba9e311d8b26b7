#pragma once
// The preview of an outgoing transfer: what it would cost, whether the wallet can send it now, and
// why not. The quote syncs the wallet, asks the node for its fee estimate, makes a trial build in
// the wallet (released again), checks the fee and the node's weight policy, plans a preparation of
// the wallet when the weight policy blocks, plans a split for a large amount, and sums it all up in
// a status code with a title and a detail for the dashboard. It stores nothing of its own.
//
// Totals saturate at 2^64 − 1, so an amount near the top never reads as covered; an amount the
// balance cannot cover gets no split plan (which would hold one chunk per 3,000 TVL).
//
// Threading: any task. No lock is taken; creation calls it inside the wallet's lease.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/service/config.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/fee/preparation.h"

namespace tarvel::merchant {

inline constexpr std::uint64_t kSoftVWeight = 8'000'000;
inline constexpr std::uint64_t kDefaultHardVWeight = 25'000'000;

// What a caller asks to send, as received.
struct TransferRequest {
  std::string_view merchant_id{};
  std::string_view wallet_id{};
  std::string_view to_address{};
  std::uint64_t amount = 0;
  std::string_view fee_mode{};
  std::uint64_t manual_fee = 0;
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::string_view idempotency_key{};
  std::string_view memo{};
};

// The fee settings in force: the mode trimmed and lower-cased ("auto" when blank), a safety factor
// of 0 or less replaced by the service's default, a cap of 0 by the service's default (0 still
// meaning none).
struct EffectiveFees {
  std::string mode;
  double safety = 0;
  std::uint64_t max_auto_fee = 0;
  // The fixed fee of the mode: the manual fee only in mode "manual" (0: automatic).
  std::uint64_t fixed_fee(std::uint64_t manual_fee) const { return mode == "manual" ? manual_fee : 0; }
};
EffectiveFees effective_fees(const Config& config, const TransferRequest& request);

// What keeps a quote from sending beyond its figures, as the quote found it, for its status.
enum class QuoteObstacle {
  none,
  running_preparation,   // an automatic preparation of the wallet is under way
  no_spendable_outputs,  // the trial build found no output it may spend
};

// JSON keys in field order; those marked (omit) are left out when empty, zero or false.
struct TransferQuote {
  std::string wallet_id{};
  std::optional<WalletStatus> wallet_status{};  // (omit) "wallet_status"
  std::string to_address{};
  std::uint64_t amount = 0;
  std::string fee_mode{};
  std::uint64_t manual_fee = 0;  // (omit)
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::uint64_t balance_available = 0;
  std::int64_t spendable_outputs = 0;
  std::int64_t pending_outgoing = 0;
  std::int64_t frozen_outputs = 0;
  std::string memo{};  // (omit)
  std::int64_t memo_bytes = 0;
  std::int64_t memo_max_bytes = 0;
  std::uint64_t estimated_fee = 0;         // (omit)
  std::uint64_t estimated_total = 0;       // (omit)
  std::uint64_t vweight = 0;               // (omit)
  std::uint64_t policy_soft_vweight = 0;   // (omit)
  std::uint64_t policy_max_vweight = 0;    // (omit)
  std::uint64_t policy_hard_vweight = 0;   // (omit)
  std::string policy_vweight_warning{};      // (omit)
  bool high_weight_transfer = false;       // (omit)
  std::string vweight_policy{};              // (omit)
  std::string policy_vweight_error{};        // (omit)
  std::uint64_t need = 0;                  // (omit)
  std::uint64_t have = 0;                  // (omit)
  bool can_send = false;
  std::string blocking_reason{};                            // (omit)
  std::string raw_error{};                                  // (omit)
  // The weight refusal that the blocking reason states, with the figures it names (inputs 0 where it
  // names none); never written: a preparation started for this quote is sized by it.
  std::optional<wallet::PolicyVWeight> blocking_policy_vweight{};
  QuoteObstacle obstacle = QuoteObstacle::none;                   // never written
  std::optional<rpcclient::EstimateFeeResult> estimatefee_raw{};  // (omit)
  std::optional<FeeStats> recent_normal_fee{};              // (omit)
  std::string fee_warning{};                                // (omit)
  std::uint64_t raw_estimated_fee = 0;                    // (omit)
  std::uint64_t fee_fallback_fee = 0;                     // (omit)
  bool fee_fallback_applied = false;                      // (omit)
  std::string status_code{};                                // (omit)
  std::string status_title{};                               // (omit)
  std::string status_detail{};                              // (omit)
  std::int64_t input_count = 0;                           // (omit)
  std::int64_t output_count = 0;                          // (omit)
  std::int64_t ring_size = 0;                             // (omit)
  std::uint64_t base_weight = 0;                          // (omit)
  std::uint64_t ring_cost = 0;                            // (omit)
  std::uint64_t cost_to_weight = 0;                       // (omit)
  std::string selection_hint{};                             // (omit)
  std::string vweight_reason{};                             // (omit)
  bool auto_preparation_possible = false;                 // (omit)
  std::string auto_preparation_detail{};                    // (omit)
  std::optional<wallet::PreparationPlan> auto_preparation_plan{};  // (omit)
  bool auto_preparation_auto_send = false;                // (omit)
  std::uint64_t estimated_preparation_fee = 0;            // (omit)
  std::uint64_t estimated_workflow_fee = 0;               // (omit)
  std::uint64_t estimated_workflow_total = 0;             // (omit)
  std::uint64_t max_preparation_fee = 0;                  // (omit)
  std::uint64_t max_workflow_fee = 0;                     // (omit)
  bool high_fee_override_possible = false;                // (omit)
  bool fee_may_shrink_after_preparation = false;          // (omit)
  bool reauth_required = false;                           // (omit) set by the endpoint only
  std::string reauth_reason{};                              // (omit) set by the endpoint only
  std::int64_t reauth_max_age_sec = 0;                    // (omit) set by the endpoint only
  bool split_payment_possible = false;                    // (omit)
  std::vector<std::uint64_t> split_payment_plan{};          // (omit)
};
void write_json(common::JsonWriter& writer, const TransferQuote& quote);

// Quotes the request. Errors are returned only for the wallet (must_merchant_wallet's), a blank
// recipient ("to_address required"), amount 0 ("amount required") and a failed wallet sync; every
// other finding is reported inside the quote with can_send false: a memo over 240 bytes (no trial
// build then), an amount above the balance that would be split (answered without a trial build), a
// running preparation of the wallet, the trial build's error, a fee above the cap, a weight above
// the node's cap, a shortfall. The trial passes the manual fee only in mode "manual" and the cap
// only outside mode "auto", so that in "auto" a fee above the cap is reported, not refused.
// A wallet whose database another process held past the busy wait is answered with
// held_wallet_answer (wallet_status.h): "wallet <id> is busy: its database is held by another
// process", and a line.
[[nodiscard]] common::Result<TransferQuote> quote_transfer(const Service& service, const TransferRequest& request);

// The same for the merchant's `wallet`, already looked up, whose sync errors come back as they are
// (wallet::kDatabaseHeldError among them, with no line): for a caller that answers for them itself.
[[nodiscard]] common::Result<TransferQuote> quote_wallet_transfer(const Service& service, const WalletRecord& wallet,
                                                                  const TransferRequest& request);

// Fills status_code, status_title and status_detail from the other fields, by the first matching
// row: "preparing" (the obstacle), "sendable", "frozen_outputs", "policy_blocked" (a weight policy
// error), "fee_anomaly", "syncing" (balance without spendable outputs, or the obstacle),
// "review_required".
void apply_quote_status(TransferQuote& quote);

}  // namespace tarvel::merchant
