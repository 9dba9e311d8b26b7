#pragma once
// The transfer endpoints of the merchant API: quoting an outgoing private transfer, creating one,
// listing the merchant's transfers (which refreshes stale pending ones first), reading one, and
// refreshing or canceling it. The workflow itself is transfer_quote.h, transfer_creation.h and
// transfer_refresh.h; these handlers add the HTTP contract, the gates and the audit rows. Every
// transfer answered passes the public rewrite (its public state word, never its raw transaction).
//
// Callers pass the merchant guard first; key callers are held to their scopes there. Session
// callers need the permission transfer.write and a step-up within the merchant policy's
// high_risk_reauth_sec (kDefaultStepUpWindow when not above 0 or when no policy can be had) to
// create or cancel, before the body is read; their quotes, creations and cancels are audited.
// The beneficiary allow-list, when the policy requires it, binds every caller's creation.
//
// Handlers run after the request chain on any number of request tasks and hold no lock of their own.

#include <chrono>
#include <string_view>

#include "common/duration.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The age from which the list refreshes a pending transfer before showing it.
inline constexpr common::Duration kStaleTransferAge = std::chrono::hours(2);

// The step-up reason and status a quote shows a session that must re-verify before sending.
inline constexpr std::string_view kQuoteReauthReason = "This transfer requires fresh step-up auth before it can be sent.";
inline constexpr std::string_view kQuoteReauthTitle = "需要 Step-up auth";
inline constexpr std::string_view kQuoteReauthDetail =
    "這筆交易在送出前需要重新驗證密碼（與 2FA，如已啟用）。請先完成 Step-up auth，再按 Confirm + Send。";
// The recipient review of a quote.
inline constexpr std::string_view kRecipientNotAllowlistedReason = "recipient not yet allowlisted";
inline constexpr std::string_view kReviewRecipientTitle = "Review recipient";
inline constexpr std::string_view kReviewRecipientDetail = "This recipient is new or pending allowlist activation.";
// The fee review of a quote: a fee above this share of the amount.
inline constexpr double kFeeReviewRatio = 0.15;
inline constexpr std::string_view kHighFeeWarning = "Estimated fee is unusually high relative to the amount.";
inline constexpr std::string_view kHighFeeTitle = "High fee";
inline constexpr std::string_view kHighFeeDetail =
    "Estimated fee is high for this payment. You can still decide to proceed after review.";

// POST /api/v1/transfers/quote (other methods 405): 400 "bad json"; the quote's refusal 400 with
// its text; else 200 with the quote after three reviews that never refuse:
// - step-up (session callers): a positive high_risk_reauth_sec is shown as reauth_max_age_sec; a
//   session not stepped up gets reauth_required and kQuoteReauthReason, and a status of "" /
//   "sendable" / "review_required" becomes "reauth_required";
// - recipient (every caller, when the policy can be had): a recipient that is not an "active"
//   beneficiary (recipient_allowlisted) gets blocking_reason kRecipientNotAllowlistedReason when it
//   had none, status "review_required" / kReviewRecipientTitle, kReviewRecipientDetail when the
//   detail was blank, and can_send false when the policy requires the allow-list;
// - fee (every caller): estimated_fee / amount > kFeeReviewRatio (both above 0) sets fee_warning
//   when blank, and status "fee_anomaly" only when no status was set.
void handle_transfer_quote(Service& service, common::http::Exchange& exchange);

// /api/v1/transfers. GET: the merchant's transfers, newest first ([] when none; a store error 500),
// each "pending" one with a txid that was created at least kStaleTransferAge ago (or at an unset
// time) refreshed first (its errors ignored). POST: the session gates (403 "insufficient
// permission", 401 {"error":"step_up_required","reauth_required":true}), then 400 "bad json", then
// the allow-list gate (500 with the store's text when the policy cannot be had; 403 {"error":
// "recipient not active in beneficiary allowlist"} when required and the trimmed recipient is not
// an active beneficiary), then create_transfer: 201 {"transfer", "tx_status"} (the creation's
// details, null when none; a reused idempotency key included); its error 400 {"transfer", "error",
// "tx_status"} when a transfer was recorded, else 400 {"error"}. Other methods 405.
void handle_transfers(Service& service, common::http::Exchange& exchange);

// Below /api/v1/transfers/: GET {id} answers the transfer (404 "transfer not found", also for
// another merchant's); POST {id}/refresh answers {"transfer", "tx_status"} (the node's status, or a
// split parent's details; 400 with the refusal's text); POST {id}/cancel passes the session gates
// and answers {"transfer", "canceled": true} (400 with the refusal's text); a missing id or any
// other shape 404 "not found".
void handle_transfer_detail(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
