#pragma once
// Tests only: public outputs minted at test time with the wallet's coinbase mint, made once per
// test binary: two to the fixed wallet of kWalletWords (5 and 6 TVL) and one to each of two other
// wallets. Each is handed out as a page sends it, a client output record in hex, so that tests can
// place it at any global index; foreign notes placed at many indexes make a ring's worth of
// canonical members.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/json_writer.h"
#include "tarvel/companion/requests.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/send/coinbase_tx.h"

namespace tarvel::companion::testing {

inline constexpr std::string_view kWalletWords =
    "ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban boik";
inline constexpr std::uint64_t kTvl = 100'000'000;

struct MintedOutputs {
  std::string address;                     // the fixed wallet's
  std::string foreign_address;             // the first other wallet's
  ClientOutputRecord five;                 // 5 TVL to the fixed wallet
  ClientOutputRecord six;                  // 6 TVL to the fixed wallet
  std::array<ClientOutputRecord, 2> foreign;  // 7 and 8 TVL to the two other wallets
};

// The output of a mint of `amount` to `address`, as a record at global index 0, height 0, vout 0.
inline ClientOutputRecord mint_record(const params::ChainParams& chain_params, std::string_view address,
                                      std::uint64_t amount) {
  auto tx = wallet::build_ring_coinbase_mint_tx(chain_params, address, amount);
  if (!tx) {
    ADD_FAILURE() << tx.error().message();
    return {};
  }
  const muroknative::TxOutMurokNative& output = tx->vout.at(0);
  return {.txid = common::to_hex(muroknative::tx_id(*tx)),
          .one_time_pub = common::to_hex(output.one_time_pub),
          .commitment = common::to_hex(output.commitment),
          .ecdh_info = common::to_hex(output.ecdh_info)};
}

inline const MintedOutputs& minted() {
  static const MintedOutputs outputs = [] {
    EXPECT_TRUE(murokffi::global_init());
    const auto chain_params = params::active(params::empty_env()).value();
    const auto address_of_entropy = [&](std::uint8_t fill) {
      const std::array<std::uint8_t, 32> entropy{fill};
      return wallet::create_ring_wallet_config_from_entropy(&chain_params, entropy).value().address;
    };
    MintedOutputs made;
    made.address = wallet::ring_wallet_config_from_mnemonic(&chain_params, kWalletWords).value().address;
    made.foreign_address = address_of_entropy(1);
    made.five = mint_record(chain_params, made.address, 5 * kTvl);
    made.six = mint_record(chain_params, made.address, 6 * kTvl);
    made.foreign = {mint_record(chain_params, made.foreign_address, 7 * kTvl),
                    mint_record(chain_params, address_of_entropy(2), 8 * kTvl)};
    return made;
  }();
  return outputs;
}

// `record` placed at `gidx` and `height`.
inline ClientOutputRecord placed(ClientOutputRecord record, std::uint64_t gidx, std::uint64_t height = 0) {
  record.gidx = gidx;
  record.height = height;
  return record;
}

// `count` foreign records at global indexes first_gidx, first_gidx + 1, ...: canonical ring
// members that the fixed wallet does not own.
inline std::vector<ClientOutputRecord> ring_members(std::size_t count, std::uint64_t first_gidx) {
  std::vector<ClientOutputRecord> records;
  for (std::size_t i = 0; i < count; ++i) records.push_back(placed(minted().foreign[i % 2], first_gidx + i, 1));
  return records;
}

// `count` records at global indexes first_gidx, first_gidx + 1, ..., each minted apart (to the
// first other wallet, 1 TVL plus its position): a ring needs members whose notes differ, and the
// decoy pool keeps one member per 32-byte commitment. Mints are kept for the test binary's life.
inline std::vector<ClientOutputRecord> distinct_ring_members(std::size_t count, std::uint64_t first_gidx) {
  static std::vector<ClientOutputRecord> mints;
  if (mints.size() < count) {
    const auto chain_params = params::active(params::empty_env()).value();
    while (mints.size() < count) mints.push_back(mint_record(chain_params, minted().foreign_address, kTvl + mints.size()));
  }
  std::vector<ClientOutputRecord> records;
  for (std::size_t i = 0; i < count; ++i) records.push_back(placed(mints[i], first_gidx + i, 1));
  return records;
}

// Records as the "outputs" list of a request body.
inline std::string records_json(std::span<const ClientOutputRecord> records) {
  return common::to_json(std::vector<ClientOutputRecord>(records.begin(), records.end())).value();
}

}  // namespace tarvel::companion::testing
