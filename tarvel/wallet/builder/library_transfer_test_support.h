#pragma once
// Tests only: one version-3 transfer built through the real library, over a chain of 71 coinbase
// mints (70 decoys to a stranger and the sender's own output), from the sender to a receiver with
// change back. The wallet stored its input with an all-zero asset id and other commitment bytes
// than the chain's, which its witness still derives. Proof generation takes seconds, so a test
// binary builds it once (built_transfer()).

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/builder/tx_builder.h"
#include "tarvel/wallet/scanner/scanner.h"

namespace tarvel::wallet::testing {

inline constexpr std::uint64_t kDecoys = 70;
inline constexpr std::uint64_t kOwnGidx = kDecoys;
inline constexpr std::uint64_t kInput = 10'000'000, kPaid = 6'000'000, kFee = 100'000;

struct BuiltTransfer {
  WalletKeys sender = wallet_keys(11), receiver = wallet_keys(12);
  SplitMixRandom random{99};
  MemoryStore store;
  MemoryResolver resolver;
  std::optional<OwnedOutput> input;  // as the wallet stored it
  common::Result<MurokNativeTxV1> tx = common::fail("not built");

  BuiltTransfer() {
    EXPECT_TRUE(murokffi::global_init());
    const WalletKeys stranger = wallet_keys(13);
    std::vector<decoy::DecoyRef> candidates;
    for (std::uint64_t g = 0; g <= kOwnGidx; ++g) {
      const bool own = g == kOwnGidx;
      auto artifact = build_coinbase_mint_artifact_v3(own ? kInput : 1000 + g,
                                                      own ? sender.public_key : stranger.public_key, 0, 1, 0, random);
      EXPECT_TRUE(artifact) << artifact.error().message();
      resolver.outputs[g] = muroknative::parse_murok_artifact_summary(*artifact)->outputs.at(0);
      if (!own) candidates.push_back({.gidx = g, .height = g + 1});
    }
    const Scanner scanner{.mlkem_private_key = sender.private_seed};
    input = scanner.scan_murok_v3_output(resolver.outputs[kOwnGidx], kOwnGidx, 0, Hash32{}, false);
    if (!input) return;
    // Stored with an all-zero asset id (spent as the native asset) and other commitment bytes than
    // the chain's, which its witness still derives (rebuilt with the chain's bytes).
    OwnedOutput stored = *input;
    stored.murok_asset_id = {};
    stored.murok_raw_commitment.back() ^= 0x01;
    store.put(stored);
    input = stored;

    decoy::StaticSelector selector(candidates, random);
    TxBuilder builder{.output_store = &store, .decoy_selector = &selector, .resolver = &resolver, .random = &random};
    SendRequest request;
    request.recipients.push_back({.amount = kPaid, .mlkem_public_key = receiver.public_key});
    request.fee = kFee;
    request.change_address = "tvlr1sender";
    const common::Bytes change_key = sender.public_key;
    request.change_builder = [change_key](std::string_view, std::uint64_t amount, int) -> common::Result<Recipient> {
      return Recipient{.amount = amount, .mlkem_public_key = change_key};
    };
    auto built = builder.create_privacy_tx(&request);
    if (!built) {
      tx = std::unexpected(std::move(built.error()));
      return;
    }
    tx = std::move(built->tx);
  }
};

inline const BuiltTransfer& built_transfer() {
  static const BuiltTransfer transfer;
  return transfer;
}

}  // namespace tarvel::wallet::testing
