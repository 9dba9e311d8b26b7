/*
 * Builds the English text of each verdict from one set of phrases, and recognises a verdict by
 * building its sentence again and comparing that with the stored text. Since whole strings are
 * compared, changing a phrase here leaves rows written with the old words unrecognised. The row's
 * sentence and the split parent's clause share their phrases and differ in the subject and in what
 * is said to have failed.
 */
#include "tarvel/merchant/payments/payout_verdicts.h"

#include <array>

#include <fmt/format.h>

namespace tarvel::merchant {
namespace {

// verdict_in tries just these, so a new enumerator left out here would be written but never read
// back.
constexpr std::array kVerdicts = {PayoutVerdict::paid_after_failure, PayoutVerdict::may_be_mined_again,
                                  PayoutVerdict::paid_no_more, PayoutVerdict::refused_after_left,
                                  PayoutVerdict::mined_again};

// What is said of the transaction after its subject, `failed` naming what failed ("the payout" in
// its own row, "it" in a split parent's clause).
std::string predicate(PayoutVerdict verdict, std::string_view failed) {
  switch (verdict) {
    case PayoutVerdict::paid_after_failure:
      return fmt::format("was mined after {} failed: it is paid; do not pay it again", failed);
    case PayoutVerdict::may_be_mined_again:
      return fmt::format(
          "was mined after {} failed, but its block left the chain: it may be mined again; do not pay it again yet",
          failed);
    case PayoutVerdict::paid_no_more:
      return fmt::format(
          "was mined after {} failed, but its block left the chain and the node does not hold it: it is not paid now",
          failed);
    case PayoutVerdict::refused_after_left:
      return "was confirmed, but its block left the chain and it was refused: it is not paid now";
    case PayoutVerdict::mined_again:
      return "was confirmed, its block left the chain and a block holds it again: it is paid; do not pay it again";
  }
  return {};
}

}  // namespace

// False is no leave to pay again: may_be_mined_again gives false, yet its words still forbid a
// second payment.
bool verdict_pays(PayoutVerdict verdict) {
  return verdict == PayoutVerdict::paid_after_failure || verdict == PayoutVerdict::mined_again;
}

std::string verdict_sentence(PayoutVerdict verdict, std::string_view txid_hex) {
  return fmt::format("txid {} {}", txid_hex, predicate(verdict, "the payout"));
}

// verdict_in does not recognise a clause, which starts with "child" and not "txid".
std::string verdict_clause(PayoutVerdict verdict, std::int64_t sequence_no, std::size_t total,
                           std::string_view txid_hex) {
  return fmt::format("child {}/{} (txid {}) {}", sequence_no, total, txid_hex, predicate(verdict, "it"));
}

std::optional<PayoutVerdict> verdict_in(std::string_view last_error, std::string_view txid_hex) {
  if (txid_hex.empty()) return std::nullopt;
  for (const PayoutVerdict verdict : kVerdicts) {
    // The match is exact: extra text around the sentence, or a txid in another letter case, gives
    // nullopt.
    if (last_error == verdict_sentence(verdict, txid_hex)) return verdict;
  }
  return std::nullopt;
}

}  // namespace tarvel::merchant
