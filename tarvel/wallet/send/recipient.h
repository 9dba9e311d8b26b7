#pragma once
// Recipients for ring addresses: the transfer builder's output record for a payment, a change or
// padding output, or a coinbase mint, made from the receiver's ring address.
//
// The mask of an output is derived from the address text exactly as given (its bytes, no trimming
// or case change) and the output's position in its transaction, so a payment (index 0) and a change
// output to the same address (index = its position) never share a mask.
//
// No state: every function works on its arguments alone and may run on any thread.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/builder/send_types.h"

namespace tarvel::wallet {

// Domain tag of the output mask.
inline constexpr std::string_view kRecipientMaskTag = "tarvel-wallet-mask-v1";

// Hash32Domain("tarvel-wallet-mask-v1", [address bytes, index byte]).
Hash32 recipient_mask(std::string_view address, std::uint8_t index);

// The recipient of `address` decoded under `params`: `amount`, `mask`, a copy of the address's
// 1184-byte ML-KEM-768 key, a zero one-time key and no ECDH info. Error: the ring address decoder's,
// unchanged (nothing is built).
[[nodiscard]] common::Result<Recipient> recipient_for_ring_address(const params::ChainParams& params,
                                                                   std::string_view address, std::uint64_t amount,
                                                                   const Hash32& mask);

// The functions below decode under the production (mainnet) parameters. The memo is accepted for
// the callers' convenience and is not placed in the output.

// The recipient with the mask of (address, index).
[[nodiscard]] common::Result<Recipient> build_recipient_for_ring_address_with_memo(std::string_view address,
                                                                                   std::uint64_t amount,
                                                                                   std::uint8_t index,
                                                                                   std::string_view memo);
// As above with an empty memo. Its shape is the transfer builder's ChangeBuilder, which passes the
// output's position; the mask takes its low byte.
[[nodiscard]] common::Result<Recipient> build_recipient_for_ring_address(std::string_view address,
                                                                         std::uint64_t amount, int output_index);
// The recipient with the caller's mask; `index` is not used.
[[nodiscard]] common::Result<Recipient> build_recipient_for_ring_address_with_mask_and_memo(
    std::string_view address, std::uint64_t amount, std::uint8_t index, std::string_view memo, const Hash32& mask);
// As above with an empty memo.
[[nodiscard]] common::Result<Recipient> build_recipient_for_ring_address_with_mask(std::string_view address,
                                                                                   std::uint64_t amount,
                                                                                   const Hash32& mask);

}  // namespace tarvel::wallet
