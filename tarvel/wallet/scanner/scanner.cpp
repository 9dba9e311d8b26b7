/*
 * Turns transaction outputs into wallet records and finds the wallet's spent outputs. An output's
 * note passes through parsing, decryption and payload decoding, and the first step that fails ends
 * the attempt with no record. A record that emerges then has its change flag settled by the
 * sent-transaction lookup. The key image stored here at receipt is derived from the spend secret,
 * while the spent pass works from a transaction's proof blobs alone and needs no wallet key.
 */
#include "tarvel/wallet/scanner/scanner.h"

#include <algorithm>

#include "common/hex.h"
#include "tarvel/protocol/muroknative/domain_hash.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/codec/note.h"

namespace tarvel::wallet {
namespace {

constexpr std::uint8_t kTxPubKeyTag = 0x01;
constexpr std::size_t kKeyImageOffset = 8;
constexpr std::size_t kKeyImageEnd = 40;

}  // namespace

std::optional<OwnedOutput> Scanner::scan_murok_v3_output(const TxOutMurokNative& output, std::uint64_t gidx,
                                                         std::uint32_t vout, const Hash32& txid,
                                                         bool is_change) const {
  if (mlkem_private_key.empty()) return std::nullopt;
  auto note = parse_murok_encrypted_output_note(output.ecdh_info);
  if (!note) return std::nullopt;
  const auto opened = murokffi::decrypt_note_ml_kem_768_aead_v1(mlkem_private_key, note->kem_ciphertext,
                                                                note->ciphertext, note->context);
  if (!opened.status) return std::nullopt;
  auto payload = decode_murok_note_payload(opened.bytes.span());
  if (!payload) return std::nullopt;

  OwnedOutput owned;
  owned.gidx = gidx;
  owned.txid = txid;
  owned.vout = vout;
  owned.amount = payload->value;
  owned.commitment = output.commitment;
  // The record gets 32 zero bytes here because ecdh_info carries the encrypted note, so no
  // transaction key is read from it.
  owned.tx_pub_key.assign(32, 0);
  owned.one_time_pub_key.assign(output.one_time_pub.begin(), output.one_time_pub.end());
  owned.is_change = is_change;
  owned.murok_v3 = true;
  owned.murok_asset_id = payload->asset_id;
  // The chain's bytes, which ring members are compared with, not the payload's own copy.
  owned.murok_raw_commitment = std::move(note->raw_commitment);
  // The moves empty the payload's fields, so the key image below must be derived from the record's
  // copy of the secret.
  owned.murok_spend_secret = std::move(payload->spend_secret);
  owned.murok_same_witness_seed = std::move(payload->same_witness_seed);
  owned.murok_masking_seed = std::move(payload->masking_seed);
  owned.murok_encrypted_note = output.ecdh_info;
  // A secret the library refuses cannot be spent either: the output is kept, without a key image.
  if (auto key_image = murok_output_key_image(owned.murok_spend_secret)) {
    owned.key_image.assign(key_image->begin(), key_image->end());
  }
  return owned;
}

common::Result<std::vector<OwnedOutput>> Scanner::scan_murok_native_output_with_context(
    const TxOutMurokNative& output, std::uint64_t gidx, std::uint32_t vout, std::span<const std::uint32_t>,
    const Hash32& txid, std::span<const TxOutMurokNative>) const {
  std::vector<OwnedOutput> found;
  // The false is provisional: it stands when there is no lookup, and the lookup's answer replaces
  // it otherwise.
  auto owned = scan_murok_v3_output(output, gidx, vout, txid, false);
  if (!owned) return found;
  // Asked only of the wallet's own outputs; a lookup that fails fails the scan, since a change
  // output taken for a payment received would be reported as income.
  if (sent_txs != nullptr) {
    auto sent = sent_txs->is_known_sent_tx(txid);
    if (!sent) return common::fail(std::move(sent.error()));
    owned->is_change = *sent;
  }
  found.push_back(std::move(*owned));
  return found;
}

common::Result<Hash32> murok_output_key_image(common::ByteSpan spend_secret) {
  const murokffi::Response tag = murokffi::derive_linking_tag_v19(spend_secret);
  if (!tag.status) return std::unexpected(tag.status.error());
  // The linking tag is hashed, not the secret itself, and the domain must match the chain's or the
  // stored image would never equal a published one.
  return muroknative::hash_murok_domain(muroknative::kNullifierDomain, tag.bytes);
}

common::Result<Hash32> extract_tx_pub_key_from_output(const TxOutMurokNative* output) {
  if (output == nullptr) return common::fail("nil output");
  const common::Bytes& info = output->ecdh_info;
  // The envelope needs 33 bytes, one of tag and 32 of key. This check must precede the read of
  // info[0], which an empty envelope does not have.
  if (info.size() <= 32) return common::fail("missing tx pubkey in current MurokNativeTxV1 envelope");
  if (info[0] != kTxPubKeyTag) {
    // The sentinel travels as the cause, so callers can test for it with is() whatever the text
    // says. The length failure above does not carry it.
    return common::fail(common::Error::with_cause(
        fmt::format("{}: expected tag 0x{:02x} got 0x{:02x}", kMalformedEcdhInfoError.text(), kTxPubKeyTag, info[0]),
        kMalformedEcdhInfoError));
  }
  Hash32 key;
  std::copy(info.begin() + 1, info.begin() + 33, key.begin());
  return key;
}

void scan_spent(const MurokNativeTxV1* tx, std::uint64_t height, SpendMarker* marker, common::Logger* log) {
  if (tx == nullptr || marker == nullptr) return;
  // Built once, on the first call that gets here, and shared by later calls that bring no logger.
  static common::Logger standard(common::stderr_sink(), common::LogPrefix::timestamp);
  common::Logger& out = log != nullptr ? *log : standard;
  const Hash32 txid = muroknative::tx_id(*tx);
  for (const common::Bytes& blob : tx->murok_membership_proofs) {
    // The subspan below needs bytes 8 to 39 to exist: a 39-byte blob is skipped, a 40-byte one is
    // read to its end.
    if (blob.size() < kKeyImageEnd) continue;
    // A view into the blob, not a copy, so a marker that keeps the key image must copy it.
    const common::ByteSpan key_image = common::ByteSpan(blob).subspan(kKeyImageOffset, kKeyImageEnd - kKeyImageOffset);
    auto marked = marker->mark_key_image_spent(key_image, txid, height);
    if (marked && *marked > 0) {
      out.printf("Detected spent: key image {} spent in tx {}", common::to_hex(key_image), common::to_hex(txid));
    }
  }
}

}  // namespace tarvel::wallet
