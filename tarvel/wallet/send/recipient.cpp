/*
 * Turns a ring address, an amount and a mask into the record the transfer builder takes. The four
 * build functions meet in one helper that decodes under the mainnet parameters. Two of them derive
 * the mask from the address text and the output's position, and the other two pass the caller's
 * mask through. An address that does not decode yields the error and no record.
 */
#include "tarvel/wallet/send/recipient.h"

#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/crypto/hash32_domain.h"

namespace tarvel::wallet {
namespace {

// The production parameters, made once: recipients are always decoded under them.
common::Result<const params::ChainParams*> mainnet_params() {
  // The function-local static is initialised once even when threads race here. A failure is kept
  // as well, so later calls return that same error without trying again.
  static const common::Result<params::ChainParams> mainnet = params::active(params::empty_env());
  if (!mainnet) return common::fail(mainnet.error());
  // The pointer goes into the static, so it stays valid after the return.
  return &*mainnet;
}

common::Result<Recipient> mainnet_recipient(std::string_view address, std::uint64_t amount, const Hash32& mask) {
  auto params = mainnet_params();
  if (!params) return common::fail(params.error());
  return recipient_for_ring_address(**params, address, amount, mask);
}

}  // namespace

Hash32 recipient_mask(std::string_view address, std::uint8_t index) {
  // Both parts are views, not copies: the address bytes belong to the caller and the index byte is
  // this function's own parameter, so both outlive the hash call.
  const common::ByteSpan parts[] = {
      common::ByteSpan(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()),
      common::ByteSpan(&index, 1)};
  return crypto::hash32_domain(kRecipientMaskTag, parts);
}

common::Result<Recipient> recipient_for_ring_address(const params::ChainParams& params, std::string_view address,
                                                     std::uint64_t amount, const Hash32& mask) {
  auto key = addr::decode_ring_address(&params, address);
  if (!key) return common::fail(key.error());
  return Recipient{.amount = amount, .mask = mask, .mlkem_public_key = std::move(*key)};
}

common::Result<Recipient> build_recipient_for_ring_address_with_memo(std::string_view address, std::uint64_t amount,
                                                                     std::uint8_t index, std::string_view) {
  return mainnet_recipient(address, amount, recipient_mask(address, index));
}

common::Result<Recipient> build_recipient_for_ring_address(std::string_view address, std::uint64_t amount,
                                                           int output_index) {
  // The cast wraps modulo 256: position 257 becomes index 1 and so gets the mask of position 1 for
  // the same address.
  return build_recipient_for_ring_address_with_memo(address, amount, static_cast<std::uint8_t>(output_index), {});
}

common::Result<Recipient> build_recipient_for_ring_address_with_mask_and_memo(std::string_view address,
                                                                              std::uint64_t amount, std::uint8_t,
                                                                              std::string_view, const Hash32& mask) {
  return mainnet_recipient(address, amount, mask);
}

common::Result<Recipient> build_recipient_for_ring_address_with_mask(std::string_view address, std::uint64_t amount,
                                                                     const Hash32& mask) {
  return build_recipient_for_ring_address_with_mask_and_memo(address, amount, 0, {}, mask);
}

}  // namespace tarvel::wallet
