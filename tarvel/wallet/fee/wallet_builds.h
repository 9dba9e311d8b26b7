#pragma once
// How the fee quote and the preparation self-sends reach the wallet's send builds, and the hold
// that releases a build's inputs on every path unless the transaction is handed on.
//
// Every send build freezes the outputs it spends and records them as tracked inputs of the built
// txid; the quote and the preparation build transactions they do not broadcast, so they must
// release those inputs again (unfreeze them) unless the caller takes the transaction.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/wallet_send.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

// The wallet a call works on: its directory and how its secrets are reached. Borrowed for the call.
struct WalletRef {
  std::filesystem::path dir;
  WalletOptions options{};
};

// One transfer to build.
struct TransferOrder {
  std::string_view to_address;
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string_view memo;
  std::span<const OwnedOutput> selected;  // empty: the builder chooses the input
};

// The two wallet operations used here. `rpc()` gives the wallet's RPC-backed send builds (decoys
// and ring members from the node) and the release of a txid's tracked inputs; tests pass their own
// to count builds without proving transfers.
struct WalletBuilds {
  std::function<SendBuildResult(const rpcclient::Client& client, const WalletRef& wallet, const TransferOrder& order)>
      build;
  // Unfreezes the unspent tracked inputs of `txid`.
  std::function<common::Status(const WalletRef& wallet, const Hash32& txid)> release;

  static const WalletBuilds& rpc();
};

// The inputs of one built txid, released when the hold ends unless handed on. Release errors are
// not reported: the hold ends on error paths whose own error is the one that matters, and an input
// left frozen is released again by the journal refresh once the node reports the txid absent or
// rejected. Move-only. REQUIRES: `builds` and `wallet` outlive the hold.
class BuildHold {
 public:
  BuildHold(const WalletBuilds& builds, const WalletRef& wallet, std::optional<Hash32> txid)
      : builds_(&builds), wallet_(&wallet), txid_(txid) {}
  BuildHold(BuildHold&& other) noexcept
      : builds_(other.builds_), wallet_(other.wallet_), txid_(std::exchange(other.txid_, std::nullopt)) {}
  BuildHold& operator=(BuildHold&& other) noexcept;
  BuildHold(const BuildHold&) = delete;
  BuildHold& operator=(const BuildHold&) = delete;
  ~BuildHold() { release(); }

  // Releases now (once).
  void release();
  // The caller takes the transaction: its inputs stay frozen and tracked. REQUIRES: a txid is held.
  Hash32 hand_on() { return *std::exchange(txid_, std::nullopt); }

 private:
  const WalletBuilds* builds_;
  const WalletRef* wallet_;
  std::optional<Hash32> txid_;
};

}  // namespace tarvel::wallet
