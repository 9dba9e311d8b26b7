// Peer message payloads, one decoder per selector byte. What a decoder accepts it returns within its
// count limit and without holding more items than the payload can carry; encoding the result gives
// back the bytes it used (exact formats: all of them; formats that ignore trailing bytes: a prefix)
// and decoding that encoding gives the same result.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace {

using common::Bytes;
using common::ByteSpan;
using namespace tarvel::p2p;

bool same(const Bytes& encoded, ByteSpan payload) { return std::ranges::equal(encoded, payload); }

// A format that ignores trailing bytes: the encoding is the front of the payload and reads back as
// the same value.
template <typename Decode, typename Value>
void check_prefix_round_trip(Decode decode, const Bytes& encoded, const Value& value, ByteSpan payload) {
  FUZZ_CHECK(encoded.size() <= payload.size() && std::ranges::equal(encoded, payload.first(encoded.size())));
  const auto again = decode(encoded);
  FUZZ_CHECK(again.has_value() && *again == value);
}

bool is_v4_mapped(const Bytes& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8() % 9;
  const ByteSpan payload = input.rest();

  switch (selector) {
    case 0:
      if (const auto items = decode_inv(payload)) {
        FUZZ_CHECK(items->size() <= kMaxInvItems && items->size() * 36 <= payload.size());
        FUZZ_CHECK(same(encode_inv(*items), payload));
      }
      break;
    case 1:
      if (const auto headers = decode_headers(payload)) {
        FUZZ_CHECK(headers->size() <= kMaxHeaders && headers->size() * 80 <= payload.size());
        FUZZ_CHECK(same(encode_headers(*headers), payload));
      }
      break;
    case 2:
      if (const auto request = decode_get_headers(payload)) {
        FUZZ_CHECK(request->locators.size() <= kMaxLocators);
        FUZZ_CHECK(same(encode_get_headers(request->locators, request->stop), payload));
      }
      break;
    case 3:
      if (const auto block = decode_cmpct_block(payload)) {
        FUZZ_CHECK(block->txids.size() <= kMaxCmpctTxids && block->txids.size() * 32 <= payload.size());
        check_prefix_round_trip(decode_cmpct_block, encode_cmpct_block(block->header, block->txids), *block, payload);
      }
      break;
    case 4:
      if (const auto request = decode_get_block_txn(payload)) {
        FUZZ_CHECK(request->txids.size() <= kMaxGetBlockTxnIds && request->txids.size() * 32 <= payload.size());
        check_prefix_round_trip(decode_get_block_txn, encode_get_block_txn(request->block_hash, request->txids),
                                *request, payload);
      }
      break;
    case 5:
      if (const auto answer = decode_block_txn(payload)) {
        FUZZ_CHECK(answer->txs.size() <= kMaxBlockTxnEntries && answer->txs.size() <= payload.size());
        FUZZ_CHECK(answer->txs.capacity() <= std::max<std::size_t>(answer->txs.size(), payload.size()));
        check_prefix_round_trip(decode_block_txn, encode_block_txn(answer->block_hash, answer->txs), *answer, payload);
      }
      break;
    case 6:
      if (const auto addrs = decode_addr(payload)) {
        FUZZ_CHECK(addrs->size() <= kMaxAddrs && addrs->size() * 7 <= payload.size());
        const Bytes encoded = encode_addr(*addrs);
        // IPv4-mapped entries come back in the four-byte form; everything else exactly.
        if (std::ranges::none_of(*addrs, [](const NetAddr& a) { return is_v4_mapped(a.ip); })) {
          FUZZ_CHECK(same(encoded, payload));
        }
        const auto again = decode_addr(encoded);
        FUZZ_CHECK(again.has_value() && again->size() == addrs->size());
        for (std::size_t i = 0; i < addrs->size(); ++i) {
          const Bytes& ip = (*addrs)[i].ip;
          const Bytes expected = is_v4_mapped(ip) ? Bytes(ip.begin() + 12, ip.end()) : ip;
          FUZZ_CHECK((*again)[i].ip == expected && (*again)[i].port == (*addrs)[i].port);
        }
      }
      break;
    case 7:
      if (const auto tx = decode_murok_native_tx(payload)) {
        // A body-form transaction may end early; its full form starts with the bytes it used.
        const Bytes full = tarvel::muroknative::serialize_full(*tx);
        FUZZ_CHECK(full.size() >= payload.size() && std::equal(payload.begin(), payload.end(), full.begin()));
        const auto again = decode_murok_native_tx(full);
        FUZZ_CHECK(again.has_value() && *again == *tx);
      }
      break;
    case 8:
      if (const auto sidecar = decode_murok_native_block_sidecar(payload)) {
        FUZZ_CHECK(sidecar->txs.size() <= kMaxSidecarTxs && sidecar->txs.size() <= payload.size());
        const auto again =
            decode_murok_native_block_sidecar(encode_murok_native_block_sidecar(sidecar->block_hash, sidecar->txs));
        FUZZ_CHECK(again.has_value() && *again == *sidecar);
      }
      break;
  }
  return 0;
}
