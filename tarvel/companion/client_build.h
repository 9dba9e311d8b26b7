#pragma once
// Builds and signs one private transfer from a page's transfer request alone: derives the wallet,
// finds its outputs among the page's records, aligns their membership commitments with the chain's,
// keeps the proof-spendable ones (optionally one pinned output, never an excluded one), checks the
// ring floors, fee cap, weight and balance, and lets the ring wallet's transfer builder make the
// transaction over the adapters of build_adapters.h, raising the fee to the built transaction's
// relay floor in at most five attempts. Nothing is broadcast, stored or remembered; the memo is
// priced and held to 240 bytes but the transaction does not carry it.
//
// A build is slow (a proof per attempt) and may crash inside the library: the companion runs it
// only in its build children, never in the serving process. Runs on the calling thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/random.h"
#include "tarvel/companion/fee_rule.h"
#include "tarvel/companion/requests.h"
#include "tarvel/wallet/builder/tx_builder.h"

namespace tarvel::companion {

inline constexpr std::size_t kBuildAttempts = 5;

struct BuiltTransfer {
  std::string raw_tx_hex;  // lower-case hex of the full serialization
  std::string txid;        // 64 lower-case hex digits
  std::string wtxid;
  std::uint64_t fee = 0;
};

// A failed build: its error and the fee of the moment it failed (0 before a quote was made).
struct BuildFailure {
  common::Error error;
  std::uint64_t fee = 0;
};

// What a build calls besides the scan; tests replace single members.
struct ClientBuildTools {
  wallet::MurokWalletLibrary library = wallet::MurokWalletLibrary::linked();
  common::RandomSource* random = &common::os_random();  // selection, decoys and ring order
  // One attempt's transaction: the builder's create_privacy_tx by default.
  std::function<common::Result<muroknative::MurokNativeTxV1>(const wallet::TxBuilder&, const wallet::SendRequest&)>
      create{};
  // What a built transaction must pay: required_relay_fee_for_tx by default.
  std::function<common::Result<TxRelayFee>(const muroknative::MurokNativeTxV1&)> measure{};
};

// Errors, in the order checked: "amount required", "memo exceeds 240 bytes", the scan's,
// "buildfix14cc selected_gidx N was excluded after key-image conflict", "buildfix14by no
// proof-spendable Murok outputs: ...", kAmountTooLargeError, the two ring floors, the fee cap,
// the weight cap, "insufficient local balance: need=N have=M", the decoy pool floor, "bad pqc
// private key", the recipient's, then per attempt the builder's, the measure's, "relay-feerate-
// aligned fee R exceeds max_auto_fee C (actual_vweight=W min_relay=M)", and after five attempts
// "client-side fee convergence failed after relay-feerate iterations".
[[nodiscard]] std::expected<BuiltTransfer, BuildFailure> build_client_transfer(
    const ClientTransferRequest& request, const ClientBuildTools& tools = {});

}  // namespace tarvel::companion
