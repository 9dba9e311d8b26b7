#pragma once
// What the runtime pass says of a payout whose transaction the chain settled otherwise than its row
// does: one that failed and was mined after all, one whose block then left the chain, a confirmed one
// whose block left and that was then refused. The words go into the row's last error (a split
// child's row, and a clause of its parent's), so every answer about the payout shows them, and are
// read back from there: the row is the one record of what was said.
//
// Threading: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::merchant {

enum class PayoutVerdict {
  paid_after_failure,  // a block holds the transaction of a failed payout: it is paid
  may_be_mined_again,  // ... but that block left the chain, and the node may still mine it
  paid_no_more,        // ... and the node does not hold it: it is not paid now
  refused_after_left,  // a confirmed payout's block left the chain, and it was refused: not paid now
  mined_again,         // ... and a block holds it again: it is paid
};

// Whether the verdict says the recipient has the money.
bool verdict_pays(PayoutVerdict verdict);

// The row's words: "txid <hex> was mined after the payout failed: it is paid; do not pay it again",
// and so on for each verdict.
std::string verdict_sentence(PayoutVerdict verdict, std::string_view txid_hex);
// The clause a split parent's last error gives a child of it: "child <n>/<total> (txid <hex>) was
// mined after it failed: it is paid; do not pay it again", and so on.
std::string verdict_clause(PayoutVerdict verdict, std::int64_t sequence_no, std::size_t total,
                           std::string_view txid_hex);

// The verdict whose sentence `last_error` is for the transaction `txid_hex`; nullopt for any other
// words.
std::optional<PayoutVerdict> verdict_in(std::string_view last_error, std::string_view txid_hex);

}  // namespace tarvel::merchant
