#pragma once
// Whole-wallet sends: open the wallet of a directory, build one version-3 Murok-native transfer from
// its outputs, and record which owned outputs the transfer spends (its tracked inputs), so that the
// send journal can settle them once the node confirms or rejects the transfer.
//
// Claims: the transfer builder freezes the outputs it spends under the claim id of the build's own
// store connection and hands them back; the send checks after the proof that each is still its own
// and records exactly those, under that claim, as the tracked inputs of the new txid. A failed
// build releases only its own claims, never an output another build holds.
//
// Threading: every build runs on its caller's thread and opens its own connection to the wallet
// database for the length of the call. The frozen flag keeps two builds (also in two processes)
// off each other's outputs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/wallet/builder/tx_builder.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::chain {
class Chain;
}
namespace tarvel::rpcclient {
class Client;
}

namespace tarvel::wallet {

// Length of the wallet's Dilithium2 private key.
inline constexpr std::size_t kDilithium2PrivateKeyBytes = 2528;

inline constexpr common::Sentinel kBadDilithiumKeyError{"bad dilithium2 private key"};
// An input the build claimed is no longer its own once the proof is made: another send holds it,
// or it is spent or gone. The text names the gidx and what holds it.
inline constexpr common::Sentinel kInputClaimLostError{"wallet build lost its claim on an input"};

// A send build's outcome: the transaction or the error, and the txid whenever the builder produced a
// transaction, also when a later step failed, so the caller can release that transaction's inputs.
struct SendBuildResult {
  common::Result<muroknative::MurokNativeTxV1> tx;
  std::optional<Hash32> txid;
};

// The core of every send. `builder` supplies the decoy selector, the ring-member resolver, the
// library and the random source; its output store is the opened wallet's. Pays `amount` to
// `to_address` (output 0) with `fee`, change back to the wallet's own address; `selected` names the
// outputs to spend (empty: the builder chooses). The memo is not placed in the transaction.
// Errors, unwrapped: the wallet's opening, the store's, kBadDilithiumKeyError (the configuration's
// key must hex-decode to 2528 bytes; it is only checked), the recipient's, the builder's,
// kInputClaimLostError, the tracked-input record's.
SendBuildResult build_murok_native_from_wallet_selected(TxBuilder builder, const std::filesystem::path& wallet_dir,
                                                        std::string_view to_address, std::uint64_t amount,
                                                        std::uint64_t fee, std::string_view memo,
                                                        std::span<const OwnedOutput> selected,
                                                        const WalletOptions& options = {});

// Decoys and ring members from the local chain's output set. Error: "nil chain" for a null chain.
SendBuildResult build_murok_native_from_wallet_chain_with_memo(chain::Chain* chain,
                                                               const std::filesystem::path& wallet_dir,
                                                               std::string_view to_address, std::uint64_t amount,
                                                               std::uint64_t fee, std::string_view memo,
                                                               const WalletOptions& options = {});

// Decoys from the node's "getdecoys", ring members from its "getoutputbygidx" (-32602: absent).
// Error: "nil rpc client" for a null client.
SendBuildResult build_murok_native_from_wallet_rpc_with_memo(const rpcclient::Client* client,
                                                             const std::filesystem::path& wallet_dir,
                                                             std::string_view to_address, std::uint64_t amount,
                                                             std::uint64_t fee, std::string_view memo,
                                                             const WalletOptions& options = {});

// As above, spending exactly the outputs `selected`.
SendBuildResult build_murok_native_from_wallet_rpc_with_memo_selected(const rpcclient::Client* client,
                                                                      const std::filesystem::path& wallet_dir,
                                                                      std::string_view to_address,
                                                                      std::uint64_t amount, std::uint64_t fee,
                                                                      std::string_view memo,
                                                                      std::span<const OwnedOutput> selected,
                                                                      const WalletOptions& options = {});

}  // namespace tarvel::wallet
