/*
 * Decides which transfer state may follow which, using two constant tables: one maps words to
 * canonical states, the other lists the direct moves. The one-step check reads both, and the
 * reachability check asks it first, then adds the two walks out of "queued". No row is read or
 * written here, so a caller must keep the stored state from changing between the check and its own
 * write.
 */
#include "tarvel/merchant/store/transfer_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kStateWords = {{
    {"", kTransferQueued},
    {"queued", kTransferQueued},
    {"building", kTransferQueued},
    {"preparing", kTransferPreparing},
    {"sending", kTransferSending},
    {"built", kTransferSending},
    {"pending", kTransferPending},
    {"mempool", kTransferPending},
    {"mempool_v21", kTransferPending},
    {"confirmed", kTransferConfirmed},
    {"chain", kTransferConfirmed},
    {"chain_muroknative", kTransferConfirmed},
    {"failed", kTransferFailed},
    {"rejected", kTransferFailed},
    {"canceled", kTransferCanceled},
    {"cancelled", kTransferCanceled},
}};

struct Moves {
  // A canonical state. The lookup compares it with an already canonicalised source.
  std::string_view from;
  // Shorter lists are padded with empty views. They match nothing, because an empty target has
  // become "queued" before the search.
  std::array<std::string_view, 5> to;
};

// Final states have no entry, so the search falls through to a refusal for them.
constexpr std::array<Moves, 4> kDirectMoves = {{
    {kTransferQueued, {kTransferPreparing, kTransferSending, kTransferFailed, kTransferCanceled}},
    {kTransferPreparing, {kTransferSending, kTransferPending, kTransferConfirmed, kTransferFailed, kTransferCanceled}},
    {kTransferSending, {kTransferPending, kTransferConfirmed, kTransferFailed}},
    {kTransferPending, {kTransferConfirmed, kTransferFailed}},
}};

}  // namespace

std::string canonical_transfer_state(std::string_view word) {
  const std::string lower = common::to_lower(common::trim_space(word));
  for (const auto& [from, to] : kStateWords) {
    if (lower == from) return std::string(to);
  }
  return lower;
}

bool is_canonical_transfer_state(std::string_view state) {
  for (std::string_view canonical : {kTransferQueued, kTransferPreparing, kTransferSending, kTransferPending,
                                     kTransferConfirmed, kTransferFailed, kTransferCanceled}) {
    if (state == canonical) return true;
  }
  return false;
}

bool valid_transfer_transition(std::string_view from, std::string_view to) {
  const std::string source = canonical_transfer_state(from);
  const std::string target = canonical_transfer_state(to);
  // Must come before the table, which lists no state as its own successor. It also lets a final
  // state be reported again.
  if (source == target) return true;
  for (const Moves& moves : kDirectMoves) {
    if (moves.from == source) return std::find(moves.to.begin(), moves.to.end(), target) != moves.to.end();
  }
  return false;
}

bool can_advance_transfer(std::string_view from, std::string_view to) {
  if (valid_transfer_transition(from, to)) return true;
  const std::string target = canonical_transfer_state(to);
  // For example, "building" to "mempool" becomes "queued" to "pending": not a direct move, but
  // accepted here.
  return canonical_transfer_state(from) == kTransferQueued &&
         (target == kTransferPending || target == kTransferConfirmed);
}

}  // namespace tarvel::merchant
