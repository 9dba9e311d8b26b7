#pragma once
// Test chains whose blocks carry ring payloads: each block's payload starts with a coinbase mint of
// the block subsidy plus the payload's fees, and its coinbase commits to the payload. The mints of
// the first 64 payload blocks a factory makes are exactly the 64 members of one ring
// (kMintRingSeed), so transfer() builds private transfers whose ring is on chain once those blocks
// are canonical. The transfers' artifacts carry no real proof: a chain over them is opened with
// the accepting fake verifier below. Nothing here needs the proof library.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/murokconsensus/backend_test_support.h"
#include "tarvel/state/murokconsensus/native_tx_test_support.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::chain::testing {

// ring_set(kMintRingSeed) member k is the note commitment of the factory's k-th mint.
inline constexpr std::uint32_t kMintRingSeed = 500;
inline constexpr std::size_t kMintRingSize = 64;

struct RingBlock {
  wire::BlockV1 block;
  std::vector<MurokNativeTxV1> payload;  // the mint first
  std::uint32_t mint_note = 0;           // the mint's output is output_note(mint_note)
};

class RingBlockFactory {
 public:
  explicit RingBlockFactory(params::ChainParams params) : blocks_(std::move(params)) {}

  BlockFactory& blocks() { return blocks_; }
  wire::BlockV1 genesis() { return blocks_.genesis(); }

  // A block on `parent` whose payload is a fresh mint, then `transfers`.
  RingBlock child(const wire::BlockV1& parent, std::vector<MurokNativeTxV1> transfers = {},
                  ChildOptions options = {}) {
    const std::int64_t height = blocks_.height_of(parent) + 1;
    std::uint64_t amount = std::uint64_t(utxo::block_subsidy(blocks_.params(), height));
    for (const MurokNativeTxV1& tx : transfers) amount += tx.fee;
    RingBlock made;
    made.mint_note = next_note_++;
    made.payload.push_back(
        murokconsensus::testing::mint_tx(murokconsensus::testing::mint_parts(amount, 1, made.mint_note).build()));
    made.payload.insert(made.payload.end(), transfers.begin(), transfers.end());
    options.coinbase_text += std::string(kRingPayloadTag) + ring_payload_commitment_hex(made.payload);
    made.block = blocks_.child(parent, options);
    return made;
  }

  // `count` payload blocks in a row on `parent`, each with a mint only.
  std::vector<RingBlock> mint_chain(const wire::BlockV1& parent, std::size_t count) {
    std::vector<RingBlock> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(child(i == 0 ? parent : made.back().block));
    return made;
  }

  // A transfer spending from the mint ring; `tag` fixes its key image.
  static MurokNativeTxV1 transfer(std::uint32_t tag) {
    return murokconsensus::testing::fake_transfer(tag, 2, kMintRingSeed);
  }
  // transfer(), its proof padded so that it travels at a real transfer's size, 2.9 MB: for what
  // depends on how much a peer is sent.
  static MurokNativeTxV1 full_size_transfer(std::uint32_t tag) {
    return murokconsensus::testing::fake_transfer(tag, 2, kMintRingSeed, 1000, 2'800'000);
  }
  // A transfer whose ring is the mint ring's members but the first, then the output of
  // output_note(`note`) as member 63: a mint of the factory (RingBlock::mint_note), or output k of
  // a transfer with tag t (t + k). `tag` fixes its key image.
  static MurokNativeTxV1 transfer_naming(std::uint32_t tag, std::uint32_t note, std::uint64_t fee = 1000) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t k = 1; k < kMintRingSize; ++k) members.push_back(k);
    members.push_back(note);
    return murokconsensus::testing::fake_transfer_over(std::span(&tag, 1), 2,
                                                       muroknative::testing::ring_of_notes(members), fee);
  }

 private:
  BlockFactory blocks_;
  std::uint32_t next_note_ = 0;  // the mint ring's member index of the next mint
};

// A chain over `db` whose verifier accepts every well-shaped artifact.
class FakeVerifiedChain {
 public:
  FakeVerifiedChain(store::DB& db, const params::ChainParams& params, common::Logger* log = nullptr) {
    fake_.verify_answer = {murokconsensus::testing::FakeLibrary::accepted(), {}};
    auto opened = Chain::open(db, params, &verifier_, log);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) chain_ = std::move(*opened);
  }
  Chain& operator*() { return *chain_; }
  Chain* operator->() { return chain_.get(); }
  murokconsensus::testing::FakeLibrary& library() { return fake_; }

 private:
  murokconsensus::testing::FakeLibrary fake_;
  murokconsensus::MurokConsensusBackend verifier_{fake_.library()};
  std::unique_ptr<Chain> chain_;
};

// Stores the block's payload, then offers the block to the chain, as a peer handler does.
inline common::Result<Hash> accept(Chain& chain, store::DB& db, const RingBlock& made) {
  if (auto stored = store_murok_native_block_payload(db, made.payload, made.block.header.hash_le()); !stored) {
    return std::unexpected(stored.error());
  }
  return chain.store_block(made.block);
}

// Offers the genesis block and a fresh mint chain of kMintRingSize blocks to `chain`, so that the
// mint ring is on chain; returns the last mint block.
inline wire::BlockV1 accept_mint_ring(Chain& chain, store::DB& db, RingBlockFactory& factory) {
  const wire::BlockV1 genesis = factory.genesis();
  EXPECT_TRUE(chain.store_block(genesis));
  const std::vector<RingBlock> mints = factory.mint_chain(genesis, kMintRingSize);
  for (const RingBlock& made : mints) EXPECT_TRUE(accept(chain, db, made));
  return mints.back().block;
}

}  // namespace tarvel::chain::testing
