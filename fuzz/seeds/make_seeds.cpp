// Writes the seed corpus: valid encodings as the tests build them, each with a few truncations,
// into <corpus folder>/<target>/seed-<first 8 bytes of the SHA-256 of the input, hex>. Run it after
// changing a format (build/bin/fuzz_make_seeds fuzz/corpus); findings are kept beside the seeds
// under their own names and are never rewritten here.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/clock.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/memory_conn_test_support.h"
#include "common/protowire.h"
#include "fuzz/transfer_fuzz_support.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_encoding.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/transfer_artifact_test_support.h"
#include "murokcore/ffi/wallet_request_test_support.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proofs/native/bitness_aggregation_q28.h"
#include "murokcore/proofs/native/folded_cbit_binding_q28.h"
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_q28.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proofs/note_encryption.h"
#include "murokcore/proofs/serialization.h"
#include "murokcore/proto_wire/wire.h"
#include "primitives/digest.h"
#include "primitives/dilithium2.h"
#include "tarvel/merchant/accounts/workspace_file.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/node/ops/snapshot_file.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/p2p/peer_record.h"
#include "tarvel/p2p/seed_manifest.h"
#include "tarvel/p2p/version_message.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/wire/genesis.h"
#include "tarvel/protocol/wire/hybrid.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/relay/announce.h"
#include "tarvel/relay/client.h"
#include "tarvel/relay/hello.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/secure_channel.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/cum_work.h"
#include "tarvel/state/chain/genesis_json.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/chainstate/records.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/store/filekv_format.h"
#include "tarvel/state/utxo/entry.h"
#include "tarvel/wallet/codec/note.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/codec/witness.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace {

using common::Bytes;
using common::ByteWriter;
namespace fs = std::filesystem;

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void add(std::string_view target, const Bytes& input) {
    const fs::path folder = root_ / target;
    fs::create_directories(folder);
    const auto digest = primitives::sha256(input);
    const fs::path file = folder / ("seed-" + common::to_hex(common::ByteSpan(digest.data(), 8)));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  }
  void add(std::string_view target, std::string_view text) { add(target, Bytes(text.begin(), text.end())); }
  // The input, its first half and all but its last byte.
  void add_truncated(std::string_view target, const Bytes& input) {
    add(target, input);
    add(target, Bytes(input.begin(), input.begin() + std::ptrdiff_t(input.size() / 2)));
    if (!input.empty()) add(target, Bytes(input.begin(), input.end() - 1));
  }
  // A selector byte in front of `input`.
  void add_selected(std::string_view target, std::uint8_t selector, const Bytes& input) {
    Bytes framed{selector};
    framed.insert(framed.end(), input.begin(), input.end());
    add(target, framed);
  }
  void add_selected(std::string_view target, std::uint8_t selector, std::string_view text) {
    add_selected(target, selector, Bytes(text.begin(), text.end()));
  }

 private:
  fs::path root_;
};

tarvel::hash::Hash filled(std::uint8_t value) {
  tarvel::hash::Hash hash;
  hash.fill(value);
  return hash;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void common_seeds(Corpus& c) {
  for (std::string_view text : {"", "00ff", "DEADbeef", "0g", "abc", "0123456789abcdefABCDEF"}) c.add("hex", text);
  c.add_selected("base64", 0, "SGVsbG8sIHdvcmxkIQ==");
  c.add_selected("base64", 0, "SGVs\r\nbG8=");
  c.add_selected("base64", 1, "-_-_");
  c.add_selected("base64", 2, "SGVsbG8");
  c.add_selected("base64", 3, "SGk");
  c.add_selected("base64", 0, "SGk=SGk=");
  c.add_selected("base32", 1, "JBSWY3DPEE======");
  c.add_selected("base32", 1, "JBSWY3DP\nEE======");
  c.add_selected("base32", 0, "JBSWY3DPEHPK3PXP");
  c.add_selected("base32", 0, "JBSWY3D");
  for (std::string_view text : {"-123", "0x1F", "0b1010", "0o17", "1_000", "9223372036854775808", "1e308", "0x1p-2",
                                "-0", "NaN", "+Inf", "4.9e-324", "true", "F", "1.7976931348623157e308", "255"}) {
    c.add_selected("strconv", 9, text);   // base 10, 8 bits
    c.add_selected("strconv", 0xC0, text);  // prefix base, 64 bits
  }
  c.add_selected("strconv", 0xCF, "zz");  // base 16
  for (std::string_view text : {"1h2m3.5s", "-1.5µs", "0", "300ms", "2562047h47m16.854775807s", ".5h", "1d", "1",
                                "9223372036854775808ns"}) {
    c.add("duration", text);
  }
  using namespace std::string_view_literals;
  for (std::string_view line : {"-v\0-name=abc\0--n\0005\0rest"sv, "-d\0001m30s\0-f\0001e3\0--\0-x"sv,
                                "-v=false\0-big=-9\0-u64\0x\0"sv, "-h"sv, "-nosuch"sv, "-u=-1"sv, "---n=1"sv, "-"sv}) {
    c.add("flags", line);
  }
  for (std::string_view address : {"u@x"sv, "u@x\r\nBcc: y"sv, "a\nb"sv, "\0"sv, "Ann <ann@shop.example>"sv, ""sv}) {
    c.add("smtp_address", address);
  }
}

void wire_seeds(Corpus& c) {
  using namespace tarvel::wire;
  for (const Bytes& v : {Bytes{0xFC}, Bytes{0xFD, 0xFD, 0x00}, Bytes{0xFD, 0xFC, 0x00}, Bytes{0xFE, 0x00, 0x00, 0x01, 0x00},
                         Bytes{0xFF, 0, 0, 0, 0, 1, 0, 0, 0}, Bytes{0x03, 0x61, 0x62, 0x63}}) {
    c.add_selected("compact_size", 8, v);
  }

  TxV1 legacy;
  legacy.version = 1;
  legacy.tx_in.push_back(TxIn{OutPoint{filled(0x11), 2}, Bytes{0x51, 0x52}, 0xFFFFFFFE, {}, {}});
  legacy.tx_out.push_back(TxOut{5000, Bytes(25, 0x76)});
  legacy.lock_time = 99;
  TxV1 witnessed = legacy;
  witnessed.tx_in[0].witness = {Bytes{0x30, 0x44}, Bytes(33, 0x02)};
  ByteWriter ext;
  write_tlv(ext, kTlvHybridRing, testing::valid_ring());
  write_tlv(ext, 7, Bytes{1, 2, 3});
  witnessed.tx_in[0].witness_ext = ext.take();
  const TxV1 coinbase = genesis_coinbase();
  for (const Bytes& tx : {legacy.serialize(true), witnessed.serialize(true), coinbase.serialize(true)}) {
    c.add_truncated("tx", tx);
  }
  // Witness form with all witnesses empty: read, then written again in the legacy form.
  Bytes empty_witness = legacy.serialize(false);
  empty_witness.insert(empty_witness.begin() + 4, {0x00, 0x01});
  empty_witness.insert(empty_witness.end() - 4, {0x00, 0x00});
  c.add("tx", empty_witness);

  BlockV1 block = genesis_block(*tarvel::params::active(tarvel::params::empty_env()), 0);
  c.add_truncated("block", block.serialize());
  block.txs.push_back(witnessed);
  block.txs.push_back(legacy);
  c.add_truncated("block", block.serialize());

  ByteWriter records;
  write_tlv(records, kTlvHybridRing, testing::valid_ring());
  std::vector<HybridEntry> entries{{1, 0, Bytes(33, 0x02), Bytes(64, 0x30)}, {2, 1, Bytes(40, 0x05), Bytes(70, 0x06)}};
  ByteWriter hybrid;
  write_hybrid(hybrid, entries);
  write_tlv(records, kTlvHybridP2PKH, hybrid.view());
  write_tlv(records, kTlvPqcSignature, Bytes(1312 + 2420, 0x5A));
  write_tlv(records, kTlvRefusedNativePath, {});
  c.add_selected("tlv", 0, records.view());
  c.add_selected("tlv", 2, records.view());
  ByteWriter repeated;
  write_tlv(repeated, 9, Bytes{1});
  write_tlv(repeated, 9, Bytes{2});
  c.add_selected("tlv", 0, repeated.view());
  c.add_truncated("hybrid_witness", hybrid.view());
  c.add_truncated("ring_witness", testing::valid_ring());
  c.add("ring_witness", testing::ring_witness(3, 0x01, {{0x01}, {0x01, 0x00}, {0x02}}, Bytes(100, 0xEE)));

  for (int leaves : {1, 2, 3, 5}) {
    Bytes input{std::uint8_t(leaves - 1)};
    for (int i = 0; i < leaves; ++i) input.insert(input.end(), 32, std::uint8_t(i + 1));
    c.add("merkle", input);
  }
}

void address_seeds(Corpus& c) {
  using namespace tarvel::addr;
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  std::array<std::uint8_t, murok::proofs::kMlKemPublicKeySize> public_key{};
  std::array<std::uint8_t, murok::proofs::kMlKemSecretKeySize> secret_key{};
  std::array<std::uint8_t, 64> seed{};
  seed.fill(0x42);
  if (murok::proofs::builtin_ml_kem_768_keypair_from_seed(seed, public_key, secret_key) != murok::MUROK_OK) std::abort();
  const std::string ring = *encode_ring_address(&params, public_key);
  std::string upper = ring;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string segwit = testing::segwit_text(params.bech32_hrp, 0, Bytes(20, 0xAB));
  const std::string b58 = testing::encode_base58_check(0x00, Bytes(20, 0xCD));
  for (std::string_view text : {std::string_view(ring), std::string_view(upper), std::string_view(segwit),
                                std::string_view("a12uel5l"), std::string_view("A12UEL5L")}) {
    c.add("bech32", text);
  }
  c.add("ring_address", ring);
  c.add("ring_address", upper);
  c.add("ring_address", ring.substr(0, ring.size() - 1));
  c.add("segwit", segwit);
  c.add("segwit", testing::segwit_text(params.bech32_hrp, 1, Bytes(20, 0xAB)));
  for (std::string_view text : {"", "1", "1111", "5R", "11z", "0abc"}) c.add("base58", text);
  c.add("base58", b58);
  c.add("base58", testing::encode_base58_check(0x05, {}));
  for (const std::string& text : {ring, "  " + ring + "\n", segwit, b58, std::string("tvlr1qqqq"), std::string("")}) {
    c.add("address_inspector", text);
  }
}

void murok_seeds(Corpus& c) {
  using namespace tarvel::muroknative;
  using namespace tarvel::muroknative::testing;
  ArtifactParts parts;
  const Bytes artifact = parts.build();
  c.add_truncated("artifact_summary", artifact);
  ArtifactParts lean;
  lean.native.clear();
  lean.extra.clear();
  lean.action.clear();
  lean.fee.reset();
  lean.header_bytes = header({.fee = 0});
  c.add("artifact_summary", lean.build());
  ArtifactParts two_outputs;
  two_outputs.outputs.push_back(output_note(2));
  two_outputs.header_bytes = header({.output_count = 2});
  c.add("artifact_summary", two_outputs.build());

  MurokNativeTxV1 v3;
  v3.version = kMurokArtifactTxVersion;
  v3.lock_time = 7;
  v3.fee = 1000;
  v3.range_proof = artifact;
  c.add_truncated("murok_tx", serialize_full(v3));
  MurokNativeTxV1 body;
  body.version = 1;
  body.vin.push_back(TxInMurokNative{hash_murok_domain("k", {}), {1, 300, 70000}, hash_murok_domain("p", {})});
  body.vout.push_back(TxOutMurokNative{hash_murok_domain("o", {}), hash_murok_domain("c", {}), Bytes(40, 0x11)});
  body.fee = 25;
  c.add("murok_tx", serialize_base(body));
  body.range_proof = Bytes(64, 0x22);
  body.murok_membership_proofs = {Bytes(16, 0x33)};
  c.add_truncated("murok_tx", serialize_full(body));
  body.pqc_auth = PQCAuthData{3, Bytes(32, 0x44), Bytes(48, 0x55)};
  c.add_truncated("murok_tx", serialize_full(body));

  const auto coeffs = coefficients(5, 1);
  c.add_selected("artifact_messages", 0, header({.crs_id_fill = 0x11}));
  c.add_selected("artifact_messages", 1, fixed32(0x22));
  c.add_selected("artifact_messages", 2, poly_q28(1, coeffs));
  c.add_selected("artifact_messages", 2, poly_raw(2, coeffs));
  c.add_selected("artifact_messages", 3, q28_bytes(coeffs, 0));
  c.add_selected("artifact_messages", 0x83, q28_bytes(coeffs, 1));
  c.add_selected("artifact_messages", 4, polyvec({poly_q28(1, coeffs), poly_raw(1, coeffs)}));
  c.add_selected("artifact_messages", 5, polyvec_container(3));
  c.add_selected("artifact_messages", 6, ring_set(4));
  c.add_selected("artifact_messages", 7, output_note(5));
  c.add_selected("artifact_messages", 8, fee_block(77));
  c.add_selected("artifact_messages", 9, output_note(6));
  c.add_selected("artifact_messages", 10, parts.profile());

  for (const Bytes& message : {Message().varint(1, 1).bytes(2, Bytes{'o', 'k'}).varint(3, 1).take(),
                               Message().varint(1, 0x100000001).bytes(2, {}).varint(3, 2).varint(99, 5).take(),
                               Message().bytes(1, Bytes{1}).varint(2, 7).take()}) {
    c.add("verify_response", message);
    c.add("proto_fields", message);
  }
  c.add("proto_fields", Bytes{0x08, 0x80, 0x00});                        // non-minimal varint
  c.add("proto_fields", Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4});  // fixed64, fixed32
  c.add("proto_fields", Bytes{0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x01});        // field 2^29 - 1
  c.add("proto_fields", Bytes{0x0B, 0x0C});                              // group wire types
}

void library_seeds(Corpus& c) {
  using namespace murok::proofs;
  murok::lattice::Poly poly;
  for (std::size_t i = 0; i < poly.coeffs.size(); ++i) poly.coeffs[i] = (i * 655359 + 3) % murok::lattice::kQ;
  Bytes q28;
  if (append_poly_q28(poly, q28) != murok::MUROK_OK) std::abort();
  c.add_selected("poly_q28", 0, q28);
  q28[0] = 1;
  c.add_selected("poly_q28", 0, q28);
  c.add_selected("poly_q28", 2, Bytes(q28.begin() + 4, q28.end()));
  c.add_selected("poly_q28", 1, Bytes(300, 3));
  c.add_selected("poly_q28", 1, Bytes(300, 4));
  c.add_selected("poly_q28", 3, cat({{27, 3, 0}, pack_values(std::vector<std::uint64_t>{1, 2, 3}, 28)}));
  c.add_selected("poly_q28", 3, cat({{63, 2, 0}, pack_values(std::vector<std::uint64_t>{~0ull, 5}, 64)}));

  const Bytes image = murok::lattice::to_bytes(poly);
  c.add_truncated("poly_image", image);
  poly.domain = murok::lattice::kNttDomain;
  c.add("poly_image", murok::lattice::to_bytes(poly));
  poly.coeffs[255] = murok::lattice::kQ;
  c.add("poly_image", murok::lattice::to_bytes(poly));

  NativeTransferProofEnvelopeV1 envelope;
  envelope.header_word = 0x01020304;
  for (std::size_t i = 0; i < envelope.digests.size(); ++i) envelope.digests[i].fill(std::uint8_t(0x10 + i));
  const auto encoded = envelope.encode();
  c.add_truncated("envelope", Bytes(encoded.begin(), encoded.end()));

  CompactProofV1 proof{Bytes(32, 0xA1), Bytes(32, 0xA2), Bytes(32, 0xA3), {}};
  proof.challenge_seed.fill(0x5E);
  const Bytes container = *serialize_compact_proof(proof);
  c.add_truncated("compact_proof", cat({{4, 'p', 'r', 'e', '!'}, container}));
  c.add("compact_proof", cat({{0}, *serialize_compact_proof(CompactProofV1{{}, {}, {}, {}})}));

  // A note sealed to the note_opening target's recipient (seed 0x00..0x3F), and its sealing input.
  std::array<std::uint8_t, 64> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i);
  std::array<std::uint8_t, kMlKemPublicKeySize> public_key{};
  std::array<std::uint8_t, kMlKemSecretKeySize> secret_key{};
  if (builtin_ml_kem_768_keypair_from_seed(seed, public_key, secret_key) != murok::MUROK_OK) std::abort();
  const Bytes context(32, 0xC0);
  const Bytes payload{'n', 'o', 't', 'e', ' ', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  // Fixed encapsulation randomness, so the seed file is the same on every run.
  struct CountingRandom final : common::RandomSource {
    void fill(std::span<std::uint8_t> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i);
    }
  } random;
  const auto sealed = seal_note_ml_kem_768_with_builtin_provider(public_key, payload, context, random);
  if (!sealed) std::abort();
  const Bytes note = cat({{0}, Bytes(sealed->kem_ciphertext.begin(), sealed->kem_ciphertext.end()),
                          {std::uint8_t(context.size())}, context,
                          Bytes(sealed->aead_ciphertext.begin(), sealed->aead_ciphertext.end())});
  c.add_truncated("note_opening", note);
  c.add_selected("host_exports", 2, Bytes(note.begin() + 1, note.end()));
  c.add("note_opening", cat({{1, std::uint8_t(context.size())}, context, payload}));
  c.add("note_opening", cat({{3, 0}, payload}));
}

// The library's codec: wire fields and small messages, polynomial messages and notes.
void codec_seeds(Corpus& c) {
  using namespace murok;
  namespace pw = common::protowire;
  ByteWriter init;  // the InitConfig the node sends
  pw::wire_push_varint_field(init, 1, 1);
  pw::wire_push_varint_field(init, 2, 1);
  pw::wire_push_varint_field(init, 3, 19);
  pw::wire_push_bytes_field(init, 4, common::as_bytes("pqprod"));
  pw::wire_push_varint_field(init, 7, 33554432);
  ByteWriter crs;
  pw::wire_push_varint_field(crs, 1, 1);
  pw::wire_push_varint_field(crs, 3, 19);
  pw::wire_push_bytes_field(crs, 4, Bytes(32, 0x11));
  pw::wire_push_bytes_field(crs, 6, proto_wire::encode_bytes_value(Bytes(32, 0x42)));
  std::array<std::uint8_t, 32> asset{};
  asset.fill(0xA5);
  for (std::uint8_t selector = 0; selector < 4; ++selector) {
    c.add_selected("murok_wire", selector, init.view());
    c.add_selected("murok_wire", selector, crs.view());
  }
  c.add_selected("murok_wire", 0, Bytes{0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x2A});  // field 2^32 + 1
  c.add_selected("murok_wire", 0, Bytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
  c.add_selected("murok_wire", 1, proto_wire::encode_asset_id(asset));
  c.add_selected("murok_wire", 2, proto_wire::encode_fee_block(5, {}, true));

  const Bytes commitment = codec::encode_commitment_from_digest(common::as_bytes("seed"));
  const Bytes vector = codec::encode_encoded_polyvec2_from_digest(common::as_bytes("seed"));
  Bytes poly = codec::encode_encoded_poly_from_digest(common::as_bytes("seed"), 2);
  c.add_selected("murok_poly_messages", 0, poly);
  c.add_selected("murok_poly_messages", 1, vector);
  c.add_selected("murok_poly_messages", 1, commitment);
  ByteWriter ring;
  pw::wire_push_bytes_field(ring, 1, commitment);
  pw::wire_push_bytes_field(ring, 1, codec::encode_commitment_from_digest(common::as_bytes("other")));
  c.add_selected("murok_poly_messages", 2, ring.view());
  Bytes canonical(codec::kPolyCanonicalSize, 0);
  canonical[0] = 1;
  common::store_le32(canonical.data() + 4, 0x0A000000);
  c.add_selected("murok_poly_messages", 3, cat({{0}, canonical}));
  c.add_selected("murok_poly_messages", 3, cat({{1}, Bytes(canonical.begin() + 4, canonical.end())}));

  const Bytes context(32, 0xC7);
  c.add_selected("murok_note", 0,
                 codec::encode_encrypted_output_note_ml_kem(asset, commitment, Bytes(1088, 0xC1), Bytes(48, 0x5E), context));
  c.add_selected("murok_note", 0, codec::encode_encrypted_output_note_dev_mirror(asset, commitment, context));
  c.add_selected("murok_note", 1, cat({Bytes(32, 0xA5), {3, 1, 2, 3, 2, 4, 5, 32}, context}));
}

void state_seeds(Corpus& c) {
  using namespace tarvel::utxo;
  const Entry coinbase_entry{{5'000'000'000, Bytes{0x51}}, 7, true};
  const Entry long_script{{1, Bytes(253, 0x76)}, 0, false};
  for (const Entry& entry : {coinbase_entry, long_script}) c.add_truncated("utxo_entry", encode_entry(entry));
  const std::vector<UndoItem> items = {{filled(0x21), 0, coinbase_entry}, {filled(0x22), 0xFFFFFFFF, long_script}};
  c.add_truncated("undo_record", encode_undo(items));
  c.add("undo_record", encode_undo({}));

  const tarvel::store::KvMap map = {{Bytes{'b', '2', ':', 'a'}, Bytes{1, 2}}, {Bytes{'b', '2', ':', 'b'}, Bytes{}},
                                    {Bytes{0xFF}, Bytes(300, 0x5A)}};
  c.add_truncated("filekv_file", tarvel::store::encode_filekv(map));
  c.add("filekv_file", tarvel::store::encode_filekv({}));

  // Target type (u16 little-endian), a 20-byte key hash, then the witness extension.
  using namespace tarvel::wire;
  const Bytes head = cat({Bytes{0x02, 0x01}, Bytes(20, 0x3C)});
  ByteWriter pqc;
  write_tlv(pqc, kTlvPqcSignature, Bytes(1312 + 2420, 0x5A));
  ByteWriter ring;
  write_tlv(ring, 7, Bytes{1});
  write_tlv(ring, kTlvHybridRing, testing::valid_ring());
  ByteWriter hybrid_list;
  write_hybrid(hybrid_list, {{258, 0, Bytes(1312, 1), Bytes(2420, 2)}, {300, 1, Bytes{3}, Bytes{4}}});
  ByteWriter hybrid;
  write_tlv(hybrid, kTlvHybridP2PKH, hybrid_list.view());
  write_tlv(hybrid, kTlvRefusedNativePath, Bytes{});
  for (const Bytes& ext : {pqc.take(), ring.take(), hybrid.take()}) c.add_truncated("witness_spend", cat({head, ext}));
}

// Coinbase mint metadata: as a miner writes it, with the label twice, and without the asset.
void coinbase_mint_seeds(Corpus& c) {
  using tarvel::muroknative::testing::Message;
  const auto asset = tarvel::murokconsensus::native_asset_id();
  const Bytes label = {'T', 'A', 'R', 'V', 'E', 'L', '_', 'M', 'U', 'R', 'O', 'K', '_', 'C', 'O',
                       'I', 'N', 'B', 'A', 'S', 'E', '_', 'M', 'I', 'N', 'T', '_', 'V', '3'};
  const Bytes asset_value = Message().bytes(1, asset).take();
  c.add_truncated("coinbase_mint_metadata",
                  Message().bytes(1, label).varint(2, 5'000'001'500).bytes(3, asset_value).take());
  c.add("coinbase_mint_metadata",
        Message().bytes(1, Bytes{'X'}).bytes(1, label).varint(2, 7).bytes(3, asset_value).varint(2, 9).take());
  c.add("coinbase_mint_metadata", Message().bytes(1, label).varint(2, 7).take());
}

// The Murok-native output set's records and the chain's index records and headers.
void chain_seeds(Corpus& c) {
  using namespace tarvel::chainstate;
  TxOutMurokNative out;
  out.one_time_pub = filled(0x31);
  out.commitment = filled(0x32);
  out.ecdh_info = tarvel::muroknative::testing::output_note(1);
  c.add_selected("native_output", 0, encode_native_output(out));
  c.add_selected("native_output", 0, encode_native_output({}));
  c.add_selected("native_output", 1, encode_out_meta({7, filled(0x33), 2, true}));
  const NativeUndoRecord undo{10, {10, 11, 12}, {filled(0x34), filled(0x35)}, {{3, true}, {4, false}}};
  c.add_truncated("native_undo", encode_undo_v21(undo));
  c.add("native_undo", encode_undo_v21({}));

  const tarvel::params::ChainParams params = *tarvel::params::active(tarvel::params::empty_env());
  const tarvel::wire::BlockV1 genesis = tarvel::wire::genesis_block(params, params.genesis_nonce);
  const auto header = genesis.header.serialize();
  c.add_truncated("header80", Bytes(header.begin(), header.end()));
  tarvel::chain::BlockIndex record{genesis.header.hash_le(), filled(0x36), 5, genesis.header.bits,
                                   genesis.header.time, {}};
  record.cum_work = tarvel::chain::cum_work_bytes(tarvel::pow::work_from_bits(record.bits) * 6);
  const auto encoded = tarvel::chain::encode_bi(record);
  c.add_truncated("block_index", Bytes(encoded.begin(), encoded.end()));

  tarvel::muroknative::MurokNativeTxV1 transfer;
  transfer.version = 3;
  transfer.fee = 1000;
  transfer.range_proof = tarvel::muroknative::testing::ArtifactParts().build();
  tarvel::muroknative::MurokNativeTxV1 body;
  body.version = 1;
  body.vout.push_back(out);
  body.fee = 25;
  c.add_truncated("ring_payload", tarvel::chain::encode_ring_block_payload(std::vector{transfer, transfer}));
  c.add("ring_payload", tarvel::chain::encode_ring_block_payload(std::vector{body}));
  c.add("ring_payload", tarvel::chain::encode_ring_block_payload({}));
}

// The range-proof records, with well-formed but arbitrary contents, each behind its selector byte.
void range_proof_seeds(Corpus& c) {
  using namespace murok::proofs::native;
  namespace lattice = murok::lattice;
  std::uint64_t next = 3;
  // A few coefficients near each end of every member, the rest zero: varied values, small files.
  auto polyvec = [&]<std::size_t K>() {
    lattice::PolyVec<K> v;
    for (auto& p : v.polys)
      for (std::size_t i : {0, 1, 2, 127, 254, 255}) p.coeffs[i] = (next = (next * 655359 + 7) % lattice::kQ);
    return v;
  };
  auto digest = [](std::uint8_t fill) {
    lattice::Digest32 d;
    d.fill(fill);
    return d;
  };
  auto add = [&](std::uint8_t selector, auto append, const auto& record) {
    Bytes out{selector};
    if (append(out, record) != murok::MUROK_OK) std::abort();
    c.add_truncated("range_proof_records", out);
  };

  lattice::MlweAmountCommitmentV5 commitment{polyvec.operator()<5>(), digest(1), digest(2), 7, 1};
  add(0, append_mlwe_amount_commitment_q28_v8, commitment);
  lattice::MlweZeroOpeningV5 opening{digest(3), polyvec.operator()<6>(), polyvec.operator()<5>(),
                                     polyvec.operator()<5>(), 11, 12, 13};
  add(1, append_zero_opening_q28_v8, opening);
  BitnessAggregatedProofV7 bitness;
  for (std::uint64_t i = 0; i < kAmountBits; ++i) bitness.challenge_splits.push_back({i, lattice::kQ + i});
  bitness.t0 = polyvec.operator()<5>();
  bitness.z1 = polyvec.operator()<6>();
  add(2, append_bitness_aggregated_q28_v8, bitness);

  FoldedCBitBindingProofV10 binding;
  binding.weighted_carrier = polyvec.operator()<5>();
  binding.vector_root = {digest(4), digest(5), digest(6), polyvec.operator()<5>(), 12, kCbitVectorLength};
  for (auto* o : {&binding.algebraic_opening, &binding.weighted_opening, &binding.or_zero_opening,
                  &binding.or_one_opening})
    *o = {digest(7), digest(8), digest(9), polyvec.operator()<5>(), kCbitVectorLength};
  binding.or_zero_coefficients.assign(kCbitVectorLength, 5);
  binding.or_one_coefficients.assign(kCbitVectorLength, lattice::kQ - 5);
  auto& ipa = binding.hidden_vector_ipa;
  ipa.length = kCbitVectorLength;
  ipa.claim_count = kHiddenVectorClaims;
  ipa.coefficient_digests.assign(kHiddenVectorClaims, digest(10));
  ipa.value_digests.assign(kHiddenVectorClaims, digest(11));
  for (std::uint64_t r = 0; r < kHiddenVectorRounds; ++r)
    ipa.rounds.push_back({std::vector<lattice::PolyVec<5>>(kHiddenVectorClaims, polyvec.operator()<5>()),
                          std::vector<lattice::PolyVec<5>>(kHiddenVectorClaims), r + 1});
  binding.gamma = 99;
  add(3, append_vector_commitment_root_q28_v12, binding.vector_root);
  add(4, append_vector_opening_q28_v12, binding.weighted_opening);
  add(5,
      [](Bytes& out, const std::vector<std::uint64_t>& list) {
        append_u64_vec_q28_v13(out, list);
        return murok::MUROK_OK;
      },
      binding.or_one_coefficients);
  add(6, append_hidden_vector_ipa_q28_v13, ipa);
  add(7, append_folded_cbit_binding_q28_v11_compact, binding);

  // The hidden-amount range proof formats: one amount in the folded form (the v8 form adds 64 bit
  // commitments of the same shape), a statement, and the heads of whole proofs (whole ones run to
  // megabytes, too large for a corpus that every target replays).
  RangeIpaMlweHiddenAmountProofV5 amount;
  amount.role = 1;
  amount.commitment = commitment;
  amount.bitness = bitness;
  amount.folded_binding = binding;
  amount.reconstruction_opening = opening;
  for (std::uint32_t r = 0; r < kFoldRounds; ++r) amount.layers[r] = {digest(20), digest(21), digest(22), 32u >> r};
  add(9, append_amount_proof_q28_folded_v11, amount);

  NativeRangeIpaMlweHiddenPublicV5 statement;
  statement.n_in = statement.n_out = 1;
  statement.fee = 3;
  statement.asset_id = digest(30);
  statement.commitments.assign(3, commitment);
  add(12, encode_native_range_ipa_mlwe_hidden_public_q28_v8, statement);

  for (std::uint8_t selector : {10, 11}) {
    NativeRangeIpaMlweHiddenProofV5 proof;
    proof.input_proofs.push_back(amount);
    proof.output_proofs.push_back(amount);
    proof.fee_proof = amount;
    Bytes whole{selector};
    if (encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(whole, proof) != murok::MUROK_OK) std::abort();
    if (selector == 10) {  // the v8 tag in front of a body whose amounts lack their bits
      const std::string_view tag = kRangeProofTagV8;
      whole.erase(whole.begin() + 1, whole.begin() + 1 + kRangeProofTagFoldedV11.size());
      whole.insert(whole.begin() + 1, tag.begin(), tag.end());
    }
    c.add("range_proof_records", Bytes(whole.begin(), whole.begin() + 64));
  }
}

tarvel::relay::Identity relay_identity(std::uint8_t seed) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> bytes;
  bytes.fill(seed);
  auto pair = primitives::dilithium2::keypair_from_seed(bytes);
  tarvel::relay::Identity identity;
  identity.pub = pair.public_key;
  identity.priv = std::move(pair.secret_key);
  identity.node_id = tarvel::relay::node_id_from_pub(identity.pub);
  return identity;
}

void relay_seeds(Corpus& c) {
  using namespace tarvel::relay;
  const Bytes text_frame = {0x81, 2, 'h', 'i'};
  const Bytes masked = {0x82, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
  const Bytes ping_then_data = {0x89, 1, 'p', 0x8a, 0, 0x82, 1, 'x', 0x88, 0};
  Bytes medium = {0x82, 126, 0x01, 0x2c};
  medium.insert(medium.end(), 300, 0x55);
  c.add("relay_ws_frames", cat({{0x03}, masked, ping_then_data}));
  c.add("relay_ws_frames", cat({{0x02}, medium, text_frame}));
  c.add("relay_ws_frames", cat({{0x00}, {0x02, 1, 'f'}}));

  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: gw\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  c.add("relay_upgrade", cat({{0xff}, Bytes(upgrade.begin(), upgrade.end()), masked}));
  c.add("relay_upgrade", cat({{0x03}, Bytes(upgrade.begin(), upgrade.end())}));
  const std::string others = "POST /rpc HTTP/1.1\r\nHost: n\r\nContent-Length: 4\r\n\r\nbodyGET /ws HTTP/1.1\r\n"
                             "Host: g\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\nGET / HTTP/1.0\r\n\r\n";
  c.add("relay_upgrade", cat({{0x10}, Bytes(others.begin(), others.end())}));

  // Frames in the target's carving: length, type (bit 7: a lying length follows), id, payload.
  c.add("relay_mux", Bytes{0, 3, 0x30, 2, 'a', 'b', 'c', 1, 0x21, 2, 3, 5, 0x30, 4, 'd', 'a', 't', 'a', '!', 1,
                           0xb0, 2, 'x', 200, 0, 0x31, 2, 2, 0x01, 0, 'h', 'i'});
  c.add("relay_mux", Bytes{1, 6, 0x22, 1, 1, 2, 3, 4, 5, 6, 3, 0x30, 1, 'a', 'b', 'c'});

  const auto node = relay_identity(1);
  const Bytes caps = {1, 0, 0, 0, 1, 0, 0, 0};
  const std::array<std::uint8_t, 8> nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes magic = {0xc1, 0xa9, 0xd2, 0xf4};
  c.add_truncated("relay_hello", cat({magic, *encode_hello(node, 0xF4D2A9C1, 1'700'000'000, nonce, caps, "a:1")}));
  Bytes bare = *encode_hello(node, 0xF4D2A9C1, 1'700'000'000, nonce);
  bare.resize(bare.size() - 4);
  c.add("relay_hello", cat({magic, bare}));

  const auto gateway_node = relay_identity(9);
  const GatewayIdentity gateway{gateway_node.pub, common::SecretBytes(gateway_node.priv.span())};
  const common::Time now = common::Time::from_unix(1'700'000'000);
  const Bytes self = *build_self_announce(&gateway, 0xF4D2A9C1, "wss://gw.example:8443/ws", now)->encode();
  const Bytes map = *build_map_announce(&gateway, 0xF4D2A9C1, {{"east", "gw-east.example", 1}, {"west", "w", 2}}, now)
                         ->encode();
  c.add_truncated("relay_announce", cat({{0}, self}));
  c.add_truncated("relay_announce", cat({{1}, map}));

  const std::string acl = "# allowed\n" + common::to_hex(node.node_id) + "\r\n  " +
                          common::to_hex(gateway_node.node_id) + "\t\n\n#" + common::to_hex(node.node_id) + "\nzz\n";
  c.add("relay_acl", acl);

  c.add("relay_gateway_cache", std::string(R"({
  "net": "testnet",
  "updated_at": 1700000200,
  "gateways": [
    {
      "name": "East",
      "host": "gw-east.example",
      "seen_at": 1700000100
    },
    {
      "host": "  10.0.0.7 "
    },
    {
      "name": "blank",
      "host": " "
    }
  ]
})"));
  c.add("relay_gateway_cache", std::string(R"({"net":"old","urls":["wss://H:8443/ws","ws://[::1]:9/ws","nonsense"]})"));
  c.add("relay_gateway_cache", std::string(R"({"gateways":[{"host":"h","seen_at":"soon"}]})"));

  c.add("relay_records", cat({{0x07}, encode_open_record(node.node_id), encode_record(kRecordStatus, Bytes{0}),
                              encode_record(kRecordPreamble, Bytes(node.node_id.begin(), node.node_id.end()))}));
  c.add("relay_records", cat({{0x00}, Bytes{0x20, 0x41, 0x42, 0x0f, 0x00}}));

  common::ByteWriter records;
  write_directory_records(records, {{node.node_id, "a:1", caps}, {gateway_node.node_id, "", {}}});
  const Bytes listed = records.take();
  const Bytes one = {1, 0, 0, 0};
  const Bytes two = {2, 0, 0, 0};
  c.add_truncated("relay_directory", cat({listed, one, self, two, map, map}));
  c.add("relay_directory", cat({listed, {0, 0, 0, 0}, one, map}));

  const NodeId& sender = node.node_id;
  const ChannelContext context = channel_context(0xF4D2A9C1, sender, sender);
  const Bytes kem(1'184, 3);
  c.add("relay_e2e_message", cat({{0x05}, Bytes(sender.begin(), sender.end()),
                                  *make_relay_e2e_message(kE2ETag, context, node, kem, {})}));
  c.add("relay_e2e_message", cat({{0x40}, Bytes(sender.begin(), sender.end()),
                                  *make_relay_e2e_message(kE2ETag, context, node, {}, Bytes(1'088, 9))}));

  auto sealed = std::make_shared<common::testing::MemoryConn>(Bytes{});
  SecureConn writer(sealed, common::SecretBytes(Bytes(32, 0x42)), kRoleInitiator);
  (void)writer.write_all(common::as_bytes("hello through the gateway"));
  (void)writer.write_all(Bytes(40'000, 0x33));
  c.add("relay_e2e_records", cat({{0x0b}, sealed->written()}));
  Bytes reflected = sealed->written();
  reflected[4] = kRoleResponder;
  c.add("relay_e2e_records", cat({{0xff}, reflected}));
}

void node_seeds(Corpus& c) {
  c.add("node_config",
        std::string(R"({"chain":{"network":"MainNet ","datadir":"/var/lib/tarvel"},)"
                    R"("p2p":{"relay":["wss://127.0.0.1:8443/ws"],"relay_auto":false,"relay_bootstrap":null,)"
                    R"("relay_port_min":8440,"relay_port_max":8450,"relay_prefer_443":true,"advertise":" 127.0.0.1 ",)"
                    R"("tx_rate_limit_per_s":40,"tx_rate_burst":200},"storage":{"backend":"filekv","path":"",)"
                    R"("cache_mb":64,"sync":"FAST"},"metrics":{"enable":true,"listen":"127.0.0.1:0"},)"
                    R"("mempool":{"max_bytes":18446744073709551615},"Storage":{"Cache_MB":1}})") +
            std::string(1, '\0') + "TARVEL_STORAGE_CACHE_MB= 64\nstorage.sync=normal\n");
  c.add("node_config", std::string(R"({"storage":{"cache_mb":"64"}})") + std::string(1, '\0'));
  c.add("node_config", std::string(R"({"p2p":{"relay_port_min":1.5}})") + std::string(1, '\0'));
  c.add("node_config", "TARVEL_P2P_RELAY=,\nTARVEL_METRICS_ENABLE=y\np2p.relay= a, ,b\nTARVEL_P2P_RELAY_AUTO=off\n"
                       "TARVEL_P2P_TX_RATE_LIMIT= 5 \nTARVEL_MEMPOOL_MAX_BYTES= 9 \np2p.relay_port_min=20\n"
                       "p2p.relay_port_max=10\n");
  c.add("node_config", "TARVEL_CHAIN_NETWORK=testnet\nTARVEL_STORAGE_BACKEND=\nstorage.cache_mb=-1\n");

  // A ledger with fixed tokens, so that writing the seeds again changes nothing.
  common::FakeClock clock;
  const auto address = [](std::uint8_t seed) {
    const auto params = *tarvel::params::active(tarvel::params::empty_env());
    Bytes key(tarvel::addr::kMlKem768PublicKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 31 + seed * 7 + 1);
    return *tarvel::addr::encode_ring_address(&params, key);
  };
  tarvel::pool::Config pool = tarvel::pool::default_config(address(0), clock);
  (void)pool.register_worker("w1", address(1), 2, clock);
  (void)pool.register_worker("w2", address(2), 1, clock);
  pool.admin_token = std::string(32, 'a');
  for (std::size_t i = 0; i < pool.workers.size(); ++i) pool.workers[i].token = std::string(32, char('0' + i));
  (void)pool.submit_share(pool.workers[1].id, pool.workers[1].token, "n1", 2, 7, clock);
  (void)pool.submit_share(pool.workers[1].id, "wrong", "n2", 2, 7, clock);
  (void)pool.submit_share(pool.workers[2].id, pool.workers[2].token, "n1", 1, 8, clock);
  const std::string ledger = *tarvel::pool::encode_ledger(pool);
  c.add_truncated("pool_ledger", Bytes(ledger.begin(), ledger.end()));
  c.add("pool_ledger", R"({"workers":[{"name":"w","address":")" + address(3) + R"(","active":true}],"shares":null})");
  c.add("pool_ledger", R"({"ACCOUNTING_MODE":" PPS ","workers":[{"name":"w","address":")" + address(3) +
                           R"(","role":"base","fixed_weight":0,"active":true}],"shares":[{"height":-1}]})");
}

// Peer frames behind their four-byte cap, each message payload behind its decoder's selector, and
// address-book records.
void p2p_seeds(Corpus& c) {
  using namespace tarvel::p2p;
  auto framed = [](std::uint32_t cap, std::string_view command, const Bytes& payload) {
    tarvel::p2p::testing::ScriptedConn conn;
    if (!write_frame(conn, 0xF4D2A9C1, command, payload)) std::abort();
    ByteWriter out;
    out.u32le(cap).bytes(conn.written());
    return out.take();
  };
  const std::vector<InvVector> inv = {{kInvTx, filled(1)}, {kInvBlock, filled(2)}};
  const Bytes inv_payload = encode_inv(inv);
  c.add_truncated("peer_frame", framed(0, "inv", inv_payload));
  c.add("peer_frame", framed(1, "verack", {}));
  c.add("peer_frame", framed(3, "gettxproof", Bytes(33, 7)));  // over its command cap
  c.add("peer_frame", framed(10, "blockmurokna", Bytes(11, 7)));
  c.add("peer_frame", cat({framed(0, "tx", Bytes{1}), framed(0, "tx", Bytes{2})}));
  // Frames back to back, as a buffered reader takes several of them in one read.
  const auto unframed = [&](std::string_view command, const Bytes& payload) {
    const Bytes bytes = framed(0, command, payload);
    return Bytes(bytes.begin() + 4, bytes.end());
  };
  c.add("peer_frame", cat({framed(6, "verack", {}), unframed("inv", inv_payload), unframed("block", Bytes(300, 5))}));

  Header80 header{};
  header.fill(0x42);
  const auto tx = [] {
    tarvel::muroknative::MurokNativeTxV1 ring;
    ring.version = 2;
    ring.vin.push_back({filled(3), {1, 2, 3}, filled(4)});
    ring.vout.push_back({filled(5), filled(6), Bytes(20, 7)});
    ring.fee = 9;
    ring.range_proof = Bytes(8, 8);
    return ring;
  }();
  Bytes mapped(10, 0);
  mapped.insert(mapped.end(), {0xFF, 0xFF, 10, 1, 2, 3});
  const Bytes payloads[] = {
      inv_payload,
      encode_headers({header, header}),
      encode_get_headers({filled(9), filled(10)}, filled(0)),
      cat({encode_cmpct_block(header, {filled(11)}), Bytes{0xEE}}),
      encode_get_block_txn(filled(12), {filled(13), filled(14)}),
      encode_block_txn(filled(15), {Bytes{1, 2, 3}, Bytes{}}),
      cat({Bytes{0x02, 0x04, 10, 1, 2, 3, 0x1c, 0x6f, 0x10}, mapped, Bytes{0x01, 0x00}}),
      tarvel::muroknative::serialize_full(tx),
      encode_murok_native_block_sidecar(filled(16), {tx, tx}),
  };
  for (std::uint8_t selector = 0; selector < std::size(payloads); ++selector) {
    Bytes selected{selector};
    selected.insert(selected.end(), payloads[selector].begin(), payloads[selector].end());
    c.add_truncated("peer_messages", selected);
  }
  c.add_selected("peer_messages", 0, Bytes{0xFD, 0x00, 0x00});  // a count in a longer form than needed

  PeerRecord record{.address = "10.1.2.3:28444", .last_seen = 1'700'000'000, .fail_count = 2, .ban_score = 10};
  classify_buckets(record);
  c.add("peer_record", encode_peer_record(record));
  c.add("peer_record", R"({"address":null,"ban_score":1.5})");
  c.add("peer_record", R"({"last_seen":-9223372036854775808,"extra":{"a":[1,2]}})");
  c.add("peer_record", "null");

  // Versions of every length the reader takes and a few it refuses.
  const Bytes version = encode_version(*tarvel::params::active(tarvel::params::empty_env())).value();
  for (const std::size_t size : {22, 26, 30, 58, 59}) {
    Bytes cut = version;
    cut.resize(size, 0x5A);
    c.add("peer_version", cut);
  }

  // Command-loop scripts: direction, handshake, then (command choice, foreign-magic flag, length u16,
  // payload) per frame; the choices index the target's command table (0 version ... 17 blockmurokna).
  const auto loop_frame = [](std::uint8_t choice, const Bytes& payload, bool foreign = false) {
    ByteWriter out;
    out.u8(choice).u8(foreign ? 1 : 0).u16le(std::uint16_t(payload.size())).bytes(payload);
    return out.take();
  };
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(2, inv_payload), loop_frame(3, inv_payload),
                          loop_frame(5, encode_get_headers({filled(4)}, {})), loop_frame(10, {}),
                          loop_frame(14, encode_get_block_txn(filled(5), {filled(6)}))}));
  c.add("peer_loop", cat({Bytes{0, 0}, loop_frame(1, {}), loop_frame(0, version), loop_frame(1, {})}));
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(7, Bytes{1, 2, 3}), loop_frame(7, Bytes{1, 2, 3}),
                          loop_frame(7, Bytes{1, 2, 3}), loop_frame(7, Bytes{1, 2, 3})}));
  c.add("peer_loop", cat({Bytes{1, 0}, loop_frame(0, Bytes(30, 1)), loop_frame(0, Bytes(30, 1))}));
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(200, Bytes{9}), loop_frame(2, {}, true)}));

  // Blocks, headers, a compact block completed by its missing transaction, and a ring payload, over
  // the target's chain of the genesis block.
  const tarvel::params::ChainParams params = *tarvel::params::active(tarvel::params::empty_env());
  const tarvel::wire::BlockV1 genesis = tarvel::wire::genesis_block(params, params.genesis_nonce);
  tarvel::wire::BlockV1 child = genesis;
  child.header.prev_hash = genesis.header.hash_le();
  child.header.time += 600;
  const tarvel::hash::Hash genesis_hash = genesis.header.hash_le();
  const tarvel::hash::Hash coinbase = genesis.txs[0].txid();
  c.add("peer_loop", cat({Bytes{0, 1}, loop_frame(4, encode_headers({genesis.header.serialize(), child.header.serialize()})),
                          loop_frame(8, genesis.serialize()), loop_frame(8, child.serialize())}));
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(13, encode_cmpct_block(genesis.header.serialize(), {coinbase})),
                          loop_frame(15, encode_block_txn(genesis_hash, {genesis.txs[0].serialize(true)})),
                          loop_frame(13, encode_cmpct_block(child.header.serialize(), {coinbase})),
                          loop_frame(15, encode_block_txn(genesis_hash, {Bytes{1, 2}}))}));
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(17, encode_murok_native_block_sidecar(genesis_hash, {})),
                          loop_frame(17, encode_murok_native_block_sidecar(child.header.hash_le(), {})),
                          loop_frame(3, encode_inv({{2, genesis_hash}, {3, genesis_hash}}))}));
  // Requests for what the node offered (the genesis block, in headers and in a page), each taken
  // once, then asked for again; and the answers to the node's own request of a block it was told of.
  c.add("peer_loop", cat({Bytes{1, 1}, loop_frame(5, encode_get_headers({filled(4)}, {})),
                          loop_frame(3, encode_inv({{3, genesis_hash}})),
                          loop_frame(14, encode_get_block_txn(genesis_hash, {coinbase})),
                          loop_frame(14, encode_get_block_txn(genesis_hash, {coinbase})),
                          loop_frame(6, encode_get_headers({filled(4)}, {})),
                          loop_frame(3, encode_inv({{2, genesis_hash}})),
                          loop_frame(3, encode_inv({{2, genesis_hash}}))}));
  c.add("peer_loop", cat({Bytes{0, 1}, loop_frame(4, encode_headers({child.header.serialize()})),
                          loop_frame(13, encode_cmpct_block(child.header.serialize(), {coinbase})),
                          loop_frame(17, encode_murok_native_block_sidecar(child.header.hash_le(), {})),
                          loop_frame(15, encode_block_txn(child.header.hash_le(), {genesis.txs[0].serialize(true)})),
                          loop_frame(8, child.serialize()),
                          loop_frame(17, encode_murok_native_block_sidecar(child.header.hash_le(), {}))}));
}

// The head of a real one-input, two-output transfer artifact (the tests' fixture), through its range
// statement and into its commitments: a whole one runs to 2.8 MB, too large for a corpus that every
// target replays (the unit tests decode whole ones). Then each record of it with its truncations.
void transfer_artifact_seeds(Corpus& c) {
  using namespace murok::proofs::native;
  const auto pair = testing::make_transfer_fixture(1).prove();
  if (!pair) std::abort();
  auto selected = [](std::uint8_t selector, auto append) {
    Bytes out{selector};
    append(out);
    return out;
  };
  const Bytes artifact = selected(0, [&](Bytes& out) {
    const auto encoded = encode_native_transfer_artifact_q28_v8(pair->public_inputs, pair->proof);
    if (!encoded) std::abort();
    out.insert(out.end(), encoded->begin(), encoded->end());
  });
  const std::size_t range_statement_length = common::load_le64(artifact.data() + 1 + 5657);
  c.add("transfer_artifact", Bytes(artifact.begin(), artifact.begin() + 1 + 5665 + range_statement_length + 1000));
  c.add_truncated("transfer_artifact", selected(1, [&](Bytes& out) {
    if (append_membership_public_q28_v8(out, pair->public_inputs.membership_public) != murok::MUROK_OK) std::abort();
  }));
  c.add_truncated("transfer_artifact", selected(2, [&](Bytes& out) {
    if (append_membership_proof_q28_v8(out, pair->proof.membership_proof) != murok::MUROK_OK) std::abort();
  }));
  c.add_truncated("transfer_artifact",
                  selected(3, [&](Bytes& out) { append_output_note_q28_v8(out, pair->public_inputs.output_notes[1]); }));
  c.add_truncated("transfer_artifact", selected(4, [&](Bytes& out) {
    append_output_note_consistency_q28_v8(out, pair->proof.note_consistency[0]);
  }));
}

// The library's transfer messages: a wallet's proof request, with and without its ring, and
// artifacts with placeholder proofs (real ones run to megabytes), alone and inside verification
// requests that name the targets' CRS and carry its binding payload, so they reach the proofs.
void transfer_message_seeds(Corpus& c) {
  using namespace murok;
  murok_test::WalletTransfer wallet = murok_test::make_wallet_transfer(3, murok_test::recipient_keys(), 1000, {600, 390});
  c.add("transfer_request", wallet.request());
  wallet.with_ring = false;
  c.add_truncated("transfer_request", wallet.request());
  // Outputs carrying their spend witness as note memo; then one memo a byte over the limit.
  std::mt19937_64 rng(5);
  for (std::size_t k = 0; k < wallet.outputs.size(); ++k) {
    wallet.outputs[k].note_memo = wallet.witness_memo(k, murok_test::spend_witness(rng));
  }
  c.add("transfer_request", wallet.request());
  wallet.outputs[1].note_memo.assign(codec::kMaxNoteMemoBytes + 1, 0x35);
  c.add("transfer_request", wallet.request());

  const ffi::CrsBinding binding = tarvel::fuzz::transfer_crs_binding();
  const ffi::PqprodBindingPayload payload = ffi::pqprod_binding_payload(binding);
  codec::TransferTxArtifactView view = codec::testing::sample_view();
  view.header_raw = cat({codec::testing::header(), proto_wire::MessageBuilder()
                                                       .varint(2, binding.network_id)
                                                       .bytes(4, proto_wire::encode_asset_id(binding.crs_id))});
  view.extra_public_data.assign(payload.begin(), payload.end());
  c.add_selected("transfer_artifact_message", 0, codec::encode_transfer_tx_artifact(view));
  // The size profile that describes the artifact holding it, found as the writer finds it.
  codec::ArtifactSizeProfile profile;
  for (int pass = 0; pass < 8; ++pass) {
    view.size_profile = codec::ReadSizeProfile{profile, codec::encode_artifact_size_profile(profile)};
    const codec::ArtifactSizeProfile measured = codec::transfer_artifact_profile_from_view(
        view, codec::encode_transfer_artifact_public_preimage(view).size(), codec::encode_transfer_tx_artifact(view).size());
    if (measured == profile) break;
    profile = measured;
  }
  const Bytes artifact = codec::encode_transfer_tx_artifact(view);
  if (!codec::decode_transfer_tx_artifact(artifact)) std::abort();
  c.add_selected("transfer_artifact_message", 0, artifact);
  const Bytes request = proto_wire::MessageBuilder()
                            .varint(1, 1)
                            .varint(2, binding.network_id)
                            .varint(3, binding.parameter_set)
                            .bytes(4, proto_wire::encode_asset_id(binding.crs_id))
                            .bytes(10, artifact);
  c.add_selected("transfer_artifact_message", 1, request);
  c.add_selected("transfer_artifact_message", 1, Bytes(request.begin(), request.end() - 1));
}

// The host exports: a ring leaf as the library writes it and one with a field appended, canonical
// polynomial bytes in both forms (the sealed note is added with the library's seeds).
void host_export_seeds(Corpus& c) {
  using namespace murok;
  lattice::PolyVec<2> leaf;
  for (std::size_t i = 0; i < 256; ++i) {
    leaf[0].coeffs[i] = (i * 7919 + 1) % lattice::kQ;
    leaf[1].coeffs[i] = lattice::kQ - 1 - i;
  }
  const Bytes commitment = *codec::encode_commitment_from_polyvec2(leaf);
  c.add_selected("host_exports", 0, commitment);
  c.add_selected("host_exports", 0, cat({commitment, {0x28, 0x01}}));
  c.add_selected("host_exports", 0, codec::encode_commitment_from_digest(common::as_bytes("leaf")));
  Bytes canonical(codec::kPolyCanonicalSize);
  if (codec::encode_poly_canonical(leaf[1], canonical) != MUROK_OK) std::abort();
  c.add_selected("host_exports", 1, canonical);
  canonical[0] = 1;
  c.add_selected("host_exports", 1, canonical);
}

// JSON texts; HTTP requests to the JSON-RPC server behind a mode byte (bit 0: read-only) and a
// read size; node answers behind a record selector.
void rpc_seeds(Corpus& c) {
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  c.add("json_view", R"({"a":[1,-2.5e+3,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"},"a":"<&>"})");
  c.add("json_view", "  [ [ ] , { } , \"\" ]  ");
  c.add("json_view", "\"caf\xc3\xa9 \xff\"");
  c.add("json_view", std::string(40, '[') + std::string(40, ']'));

  const auto request = [](std::string_view headers, std::string_view body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:28555\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string echo = R"({"jsonrpc":"2.0","id":{"k":[1, "<"]},"method":"echo","params":[1,"x"]})";
  c.add("rpc_request", cat({{0x00, 0xff}, text(request("Authorization: Bearer tok\r\n", echo) +
                                                    request("X-RPC-Token: tok\r\n", R"({"jsonrpc":"2.0 ","id":7})") +
                                                    request("Authorization: BEARER  tok \r\n", "[1]"))}));
  c.add("rpc_request", cat({{0x01, 0x10}, text(request("", R"({"jsonrpc":"2.0","id":"a","method":"fail"})") +
                                                    request("Origin: http://x\r\n", echo) +
                                                    "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")}));
  c.add("rpc_request", cat({{0x00, 0x03}, text(request("", echo) + request("Authorization: Bearer to\r\n", echo) +
                                                    request("X-RPC-Token: tok\r\n", R"({"jsonrpc":"2.0","id":1,"method":"importv19migrationcredit"})"))}));

  // A method selector, then params.
  const std::string txid = "\"" + std::string(64, 'a') + "\"";
  for (std::uint8_t selector = 0; selector < 48; ++selector) {
    c.add_selected("rpc_node_methods", selector, "[" + txid + "]");
    c.add_selected("rpc_node_methods", selector, "[0, 5000]");
    c.add_selected("rpc_node_methods", selector, "[[" + txid + ", \"" + std::string(62, 'b') + "\"]]");
  }
  c.add_selected("rpc_node_methods", 0, "[3, [1, 2, \"x\"], true]");
  c.add_selected("rpc_node_methods", 1, "[5.9, -1, null, {}]");
  c.add_selected("rpc_node_methods", 2, "{\"a\": 1}");
  c.add_selected("rpc_node_methods", 3, "[2.9, true]");
  c.add_selected("rpc_node_methods", 4, "[\" " + std::string(64, 'b') + " \", \"true\"]");

  const auto answer = [&](std::uint8_t selector, std::string_view body) {
    return cat({{selector}, text(body)});
  };
  c.add("rpc_answer", answer(0, R"({"jsonrpc":"2.0","id":1,"result":{"state":"rejected","location":"rejected","txid":"ab","reason":"fee < min","fee":5,"weight":9}})"));
  c.add("rpc_answer", answer(1, R"({"result":{"start":0,"limit":2,"total_outs":2,"tip_height":1,"outputs":[{"gidx":0,"height":1,"txid":")" +
                                    std::string(64, 'a') + R"(","vout":0,"one_time_pub":")" + std::string(64, 'b') +
                                    R"(","commitment":")" + std::string(64, 'c') + R"(","ecdh_info":"0102"}]}})"));
  c.add("rpc_answer", answer(2, R"({"result":{"fee_per_kb":1500,"fee_quote":{"min_relay_per_kb":409,"target_p75_per_kb":1000,"mempool_bytes":157286400,"congestion_mult":1.5,"final_per_kb":1500},"min_relay_feerate":100,"ring_policy":{}}})"));
  c.add("rpc_answer", answer(3, R"({"error":{"code":-32602,"message":""},"result":{"out_count":3}})"));
  c.add("rpc_answer", answer(4, R"({"result":[1,2,18446744073709551615]})"));
  c.add("rpc_answer", answer(5, R"({"result":{"key_images":[{"height":79,"key_image":")" + std::string(64, 'a') +
                                    R"(","spent":true,"txid":")" + std::string(64, 'b') + R"("},{"key_image":")" +
                                    std::string(64, 'c') + R"(","spent":false}],"tip_height":80}})"));
}

}  // namespace


void cli_seeds(Corpus& c) {
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const tarvel::chain::GenesisJson compiled{params.net,          params.chain_id,     params.magic,
                                            params.default_port, params.genesis_time, params.genesis_bits,
                                            params.genesis_nonce, params.genesis_coinbase_tx_hex,
                                            params.genesis_merkle_root_hex, params.genesis_hash_hex};
  const std::string text = tarvel::chain::encode_genesis_json(compiled);
  c.add_truncated("genesis_json", Bytes(text.begin(), text.end()));
  c.add("genesis_json", R"({"NET":"mainnet","Magic":4107446721,"TIME":4294967295,"default_port":65535,"x":[{}]})");
  c.add("genesis_json", R"({"time":4294967296,"nonce":-1,"bits":1e3})");
  c.add("genesis_json", R"({"net":null,"coinbase_tx_hex":"\u00e9\ud800"})");

  // Snapshot files: two entries down to an anchor, two records, and longer count forms.
  using namespace tarvel::ops::snapshot;
  MemorySink sink;
  const std::vector<BlockIndexEntry> entries{{filled(0x11), Bytes(80, 0x22)}, {filled(0x33), Bytes(7, 0x44)}};
  const std::vector<UtxoRecord> records{{Bytes{'b', '2', ':', 'u', 't', 'x', 'o', ':', 1}, Bytes{9, 9}},
                                        {Bytes{'b', '2', ':', 'u', 't', 'x', 'o', ':', 2}, Bytes{}}};
  (void)write_snapshot(sink, {2049, filled(0x11), utxo_set_hash(records)}, entries, records);
  c.add_truncated("snapshot_file", sink.data);
  const Bytes header(sink.data.begin(), sink.data.begin() + 77);
  c.add("snapshot_file", cat({header, Bytes{0xFD, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00}}));
  c.add("snapshot_file", cat({header, Bytes(9, 0xFF), Bytes(40, 0x01)}));

  // Node answers of getstatus (0), getpeers (1) and getmempool (2).
  c.add_selected("rpc_replies", 0,
                 R"({"jsonrpc":"2.0","id":1,"result":{"status":"online","height":5,"bestblockhash":"ab","fee_per_kb":9,)"
                 R"("fee_quote":{"min_relay_per_kb":1,"target_p75_per_kb":2,"mempool_bytes":3,"congestion_mult":1.5,)"
                 R"("final_per_kb":9},"peer_verify_budget":{"max":5,"refill_per_s":1,"peers":[{"peer":"p","tokens":1}]},)"
                 R"("node_resource_config":{"max_source":"","ring_quota_pct":40},"deployments":[{"name":"d","bit":1,)"
                 R"("count":30,"threshold":20,"window_start":0,"window_end":2015}],"adoption":{"blocks_counted":3,)"
                 R"("tx_total":4,"verify_cost_total":10,"pqc_cost_share":0.95,"verify_budget_max":7,)"
                 R"("verify_budget_usage":2.5},"shadow_ring_verify":{"samples":2,"buckets":[{"m":64,"avg_ms":1e300}],)"
                 R"("anomaly":{"m":64,"message":"slow"}}}})");
  c.add_selected("rpc_replies", 0, R"({"result":null,"error":{"code":-1,"message":"busy"}})");
  c.add_selected("rpc_replies", 1,
                 R"({"result":[{"addr":"127.0.0.1:1","inbound":true,"ban_score":-3,"last_cmd":"tx
",)"
                 R"("last_ban_trigger":"","tx_rate_limited":true}]})");
  c.add_selected("rpc_replies", 1, R"({"result":[]})");
  c.add_selected("rpc_replies", 2, R"({"result":{"txs":1,"bytes":-2,"evicted_total":18446744073709551615}})");
  c.add_selected("rpc_replies", 2, "");

  const std::string tx_hex = common::to_hex(tarvel::wire::genesis_block(params, params.genesis_nonce).txs[0].serialize(true));
  c.add("dashboard_submit_body", tx_hex);
  c.add("dashboard_submit_body", " 0x" + tx_hex.substr(0, 40) + "\r\n " + tx_hex.substr(40) + "\n");
  c.add("dashboard_submit_body", R"({"raw_tx_hex":"0x)" + tx_hex + R"("})");
  c.add("dashboard_submit_body", R"({"RAW_TX_HEX":" )" + tx_hex + R"( ","x":[1]})");
  c.add("dashboard_submit_body", "0X" + tx_hex);
  c.add("dashboard_submit_body", tx_hex + "00");
  c.add("dashboard_submit_body", "\t" + tx_hex);
  for (const char* query : {"n=5", "n=0", "n=-1&n=3", "n=%2B7", "n=500&x=1", "n=5000", "n=word", "x=1;n=2",
                            "n=99999999999999999999", "n=%zz"}) {
    c.add("dashboard_query", query);
  }
  c.add("relay_mesh_answer", R"({"magic":3652501241,"nodes":[{"node_id":"ab","ip":"127.0.0.1","streams":1,)"
                             R"("connected_at":1700000000,"uptime_sec":5}]})");
  c.add("relay_mesh_answer", R"({"b":1,"a":[true,null,1.5e3,"<&>"],"b":2})");
  c.add("relay_mesh_answer", "tarvel relay gateway\nendpoints: /ws, /api/mesh\n");
  c.add("relay_mesh_answer", "[1e999]");
}

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

void wallet_seeds(Corpus& c) {
  using namespace tarvel::wallet;
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const common::Bytes entropy(32, 0x2A);
  const auto words = *entropy_to_mnemonic(entropy);
  const std::string mnemonic(secret_text(words));
  c.add("wallet_mnemonic", mnemonic);
  c.add("wallet_mnemonic", "  " + upper(mnemonic) + "\n");
  c.add("wallet_mnemonic", mnemonic.substr(0, mnemonic.rfind(' ')));

  const auto config = *create_ring_wallet_config_from_entropy(&params, entropy);
  const std::string plain = "{\n  \"address\": \"" + config.address + "\",\n  \"mlkem_pub_hex\": \"" +
                            config.mlkem_pub_hex + "\",\n  \"mnemonic\": \"" + mnemonic + "\"\n}\n";
  c.add_truncated("wallet_file", Bytes(plain.begin(), plain.end()));
  c.add("wallet_file", "{\"address\": \"tvlr1x\", \"pqc_priv_hex\": \"enc:v1:AAAA\", \"db_path\": \"\"}");
  c.add("wallet_file",
        "{\"address\": \"\", \"secret_kdf\": {\"kdf\": \"scrypt\", \"salt_hex\": \"00\", \"n\": 2, \"r\": 1, \"p\": 1}}");

  const auto witness_secret = encode_encoded_poly_vec2_from_seed(Bytes(32, 1));
  const auto envelope = encode_murok_v3_witness_envelope(witness_secret, Bytes(32, 2), Bytes(32, 3));
  Bytes note;
  proto_append_bytes_field(note, 1, proto_bytes_value(Bytes(32, 0xA1)));
  proto_append_bytes_field(note, 2, Bytes(40, 0xC1));
  proto_append_varint_field(note, 6, 1);
  proto_append_bytes_field(note, 7, Bytes(kKemCiphertextBytes, 7));
  proto_append_bytes_field(note, 8, Bytes(64, 8));
  proto_append_bytes_field(note, 9, Bytes(32, 9));
  ByteWriter payload;
  payload.text(kNotePayloadMagic).bytes(Bytes(32, 0xA5)).u64le(5000).u64le(40).bytes(Bytes(40, 0xC1));
  payload.u64le(envelope.size()).bytes(Bytes(envelope.begin(), envelope.end()));
  c.add_truncated("wallet_note_codecs", note);
  c.add_truncated("wallet_note_codecs", payload.view());
  c.add_truncated("wallet_note_codecs", Bytes(envelope.begin(), envelope.end()));
  c.add("wallet_proto_fields", note);
  c.add_truncated("wallet_proto_fields", Bytes(witness_secret.begin(), witness_secret.end()));
  c.add("wallet_proto_fields", *common::from_hex("000512026162"));
}

// Signed seed manifests, their configuration and inventory, and what routers answer during NAT
// port mapping.
void manifest_and_nat_seeds(Corpus& c) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> key_seed{};
  key_seed.fill(0x5A);
  const auto key = primitives::dilithium2::keypair_from_seed(key_seed);
  const tarvel::p2p::SignedSeedManifest manifest =
      *tarvel::p2p::sign_seed_manifest(key.secret_key.span(), {.network = "mainnet",
                                                               .version = 1,
                                                               .sequence = 4,
                                                               .generated_at = "2027-01-01T00:00:00Z",
                                                               .expires_at = "2027-02-01T00:00:00Z",
                                                               .seeds = {"203.0.113.1:28444", "[2001:db8::1]:28444"}});
  const std::string document = *common::to_json(manifest, common::JsonStyle::indented);
  c.add_truncated("seed_manifest", Bytes(document.begin(), document.end()));
  c.add("seed_manifest", document + "\n{\"trailing\": true}");
  c.add("seed_manifest", R"({"network":"mainnet","version":"1","seeds":null})");

  const std::string config = R"({"network": "mainnet", "version": 2, "sequence": 5, "ttl": "72h",
    "seeds": ["203.0.113.1:28444", " 203.0.113.1:28444", "no-port", "[::1]:28444"],
    "operators": [{"name": "a", "address": "198.51.100.1:28444", "enabled": true}, {"address": "x:1"}],
    "cache_control_max_age": 30})";
  c.add_selected("seed_manifest_config", 0, config);
  c.add_selected("seed_manifest_config", 0, config.substr(0, config.size() / 2));
  c.add_selected("seed_manifest_config", 0, R"({"network": 5, "seeds": "a"})");
  const std::string inventory = R"({"network": " mainnet ", "manifest_urls": ["http://127.0.0.1:1/m"],
    "trusted_pubkeys": ["00"], "rotation_pubkeys": [], "min_regions": 2, "min_asns": 0,
    "operators": [{"name": "a", "region": "eu", "asn": "AS1", "addresses": ["203.0.113.1:28444"], "seed": true,
    "expected_ports": [28444]}]})";
  c.add_selected("seed_manifest_config", 1, inventory);
  c.add_selected("seed_manifest_config", 1, inventory.substr(0, inventory.size() / 2));

  c.add_selected("nat_answers", 0,
                 "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n"
                 "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  const std::string description =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceList><device>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ctl/PPPConn</controlURL></service></serviceList></device></deviceList></device></root>";
  c.add_selected("nat_answers", 1, description);
  c.add_selected("nat_answers", 1, description.substr(0, description.size() / 2));
  c.add_selected("nat_answers", 2,
                 "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>"
                 "203.0.113.50</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
  c.add_selected("nat_answers", 2, "<!DOCTYPE a [<!ENTITY e \"x\">]><a><b>&e;</b><c attr=></c></a>");
  c.add_selected("nat_answers", 3, *common::from_hex("008200006f1c00006f1c00000708"));
  c.add_selected("nat_answers", 3, *common::from_hex("00800000000000cbcb00710032"));
  c.add_selected("nat_answers", 4,
                 "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                 "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
  c.add_selected("nat_answers", 4,
                 "default via 10.0.0.1 dev eth0\n0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     25\n");
}

// Companion request bodies behind a record selector; origins behind a check selector and a
// dashboard origin, and hosts.
void companion_seeds(Corpus& c) {
  const std::string words = "ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban boik";
  const std::string hex32 = std::string(64, 'a');
  const std::string record = R"({"gidx":7,"height":12,"txid":")" + hex32 + R"(","vout":1,"one_time_pub":" )" + hex32 +
                             R"( ","commitment":")" + std::string(64, 'B') + R"(","ecdh_info":"0a0b"})";
  const std::string scan = R"({"network":"mainnet","wallet_id":"w","address":"tvlr1x","mnemonic":")" + words +
                           R"(","outputs":[)" + record + "," + record + R"(],"total_outs":64,"tip_height":12})";
  const auto body = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  c.add_selected("companion_request", 0, R"({"network":"mainnet","mnemonic":")" + words + R"("})");
  c.add_selected("companion_request", 0, R"({"MNEMONIC":"ban","Mnemonic":null} {"x":1})");
  c.add_selected("companion_request", 0, R"({"mnemonic":7})");
  c.add_selected("companion_request", 0, "");
  c.add_selected("companion_request", 1, R"({"total_outs":1.5,"outputs":[{"vout":4294967296}]})");
  c.add_selected("companion_request", 1, "[]junk");
  c.add_selected("companion_request", 2, record + "junk");
  const std::string transfer = scan.substr(0, scan.size() - 1) +
                               R"(,"from_address":"tvlr1y","to_address":"tvlr1z","amount":100000000,"memo":"m",)"
                               R"("fee_mode":"auto","fee_safety":1.1,"max_auto_fee":8000000,"quote":{"fee":1},)"
                               R"("idempotency_key":"k","selected_gidx":7,"excluded_gidxs":[1,2]})";
  c.add_selected("companion_request", 3, transfer);
  c.add_selected("companion_request", 3, R"({"selected_gidx":null,"excluded_gidxs":null,"quote":[1],"fee_safety":"x"})");
  c.add_selected("companion_request", 3, R"({"outputs":[{"txid":" )" + std::string(62, 'A') + R"( "}],"amount":18446744073709551615})");
  c.add_selected("companion_request", 4, R"({"network":"mainnet"})");
  c.add_selected("companion_request", 4, "{}");
  for (const Bytes& truncated : {body(scan), body(scan.substr(0, scan.size() / 2)), body(scan.substr(0, scan.size() - 1))}) {
    c.add_selected("companion_request", 1, truncated);
  }
  // Notes whose membership commitment the library derived from a witness, one of the canonical
  // length that it refuses, and one a byte short of that length.
  struct FixedRandom final : common::RandomSource {
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), std::uint8_t(0x3C)); }
  } witness_random;
  const auto witness = tarvel::wallet::new_murok_v3_witness(witness_random);
  if (!tarvel::murokffi::global_init()) std::abort();
  const auto derived =
      tarvel::murokffi::derive_membership_commitment_v19(witness.same_witness_seed, witness.spend_secret);
  if (!derived.status) std::abort();
  const std::array<std::uint8_t, 32> asset{};
  const auto ring_note = [&](const Bytes& commitment) {
    return murok::codec::encode_encrypted_output_note_ml_kem(asset, commitment, Bytes(1088, 0xC1), Bytes(48, 0x5E),
                                                             Bytes(32, 0xC7));
  };
  c.add_truncated("companion_ring_member", ring_note(derived.bytes));
  c.add("companion_ring_member", ring_note(Bytes(tarvel::wallet::kMembershipCommitmentBytes, 0)));
  c.add("companion_ring_member", ring_note(Bytes(derived.bytes.begin(), derived.bytes.end() - 1)));

  const auto framed = [](std::uint8_t check, std::string_view dashboard, std::string_view text) {
    Bytes input{check, std::uint8_t(dashboard.size())};
    input.insert(input.end(), dashboard.begin(), dashboard.end());
    input.insert(input.end(), text.begin(), text.end());
    return input;
  };
  for (const std::string_view origin : {"http://localhost:5173", "http://127.0.0.1", "http://localhost:8a", "null",
                                        "https://wallet.example", "http://localhost.example"}) {
    c.add("companion_admission", framed(0, "https://wallet.example", origin));
  }
  c.add("companion_admission", framed(0, "http://wallet.example", "http://wallet.example"));
  for (const std::string_view host : {"127.0.0.1:28777", "localhost", "[::1]", "[::1]:80", "evil.example:28777", "::1",
                                      "[localhost]:1", ""}) {
    c.add("companion_admission", framed(1, "", host));
  }
}

// The merchant client address: a length-prefixed proxy list, peer address and proto header, then
// the forwarded list.
void merchant_seeds(Corpus& c) {
  const auto framed = [](std::string_view proxies, std::string_view remote, std::string_view proto,
                         std::string_view forwarded) {
    std::string input;
    for (std::string_view part : {proxies, remote, proto}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(forwarded);
  };
  c.add("merchant_client_address", framed("127.0.0.1/32,::1/128", "127.0.0.1:5000", "https",
                                          "203.0.113.9, 203.0.113.7"));
  c.add("merchant_client_address", framed("", "127.0.0.1:5000", "", "203.0.113.7, 127.0.0.1"));
  c.add("merchant_client_address", framed("10.0.0.0/8, 192.0.2.5", "10.1.2.3:80", "HTTP", " , 2001:db8::5"));
  c.add("merchant_client_address", framed("::ffff:10.0.0.0/104,bogus", "[::ffff:10.0.0.9]:1", "", "x, 10.0.0.1"));
  c.add("merchant_client_address", framed("::/0", "[2001:db8::1]:443", " HTTPS ", "198.51.100.1,2001:db8::2"));

  // The download names: a selector (0 platform, 1 mirrors, 2 wallet-app path), then the input; the
  // mirror input frames the proxy list, peer, TLS bit, Host, X-Forwarded-Proto, X-Forwarded-Host and
  // the first variable by their lengths, the second variable last.
  for (std::string_view name : {" WIN ", "win-amd64", "mac", "", "Linux-X64", "\xc4\xb0"}) {
    c.add_selected("merchant_download_names", 0, name);
  }
  const auto mirror_input = [](std::string_view proxies, std::string_view peer, bool tls, std::string_view host,
                               std::string_view proto, std::string_view forwarded_host, std::string_view mirrors,
                               std::string_view download_mirrors) {
    std::string input;
    for (std::string_view part : {proxies, peer}) input += static_cast<char>(part.size()) + std::string(part);
    input += static_cast<char>(tls ? 1 : 0);
    for (std::string_view part : {host, proto, forwarded_host, mirrors}) {
      input += static_cast<char>(part.size()) + std::string(part);
    }
    return input + std::string(download_mirrors);
  };
  c.add_selected("merchant_download_names", 1,
                 mirror_input("127.0.0.1/32", "127.0.0.1:4000", false, "in.example", "https", "out.example", "", ""));
  c.add_selected("merchant_download_names", 1,
                 mirror_input("10.0.0.0/8", "127.0.0.1:4000", true, "in.example", "", "out.example", "", ""));
  c.add_selected("merchant_download_names", 1,
                 mirror_input("", "192.0.2.1:1", false, "", "", "", "a/, ,b", "https://d.example/"));
  c.add_selected("merchant_download_names", 1,
                 mirror_input("", "192.0.2.1:1", false, "h", "", "", " ", ",//,https://d.example//"));
  for (std::string_view path : {"/downloads/tarvel/extension/tarvel-extension.zip",
                                "/downloads/tarvel-wallet-apps/extension/tarvel_browser_extension_buildfix14k.zip",
                                "/downloads/tarvel-wallet-apps/desktop/windows-amd64/"
                                "tarvel_desktop_windows_amd64_buildfix14k.zip",
                                "/downloads/tarvel/desktop/windows-amd64/tarvel-desktop-windows.zip",
                                "/x/tarvel_windows_companion_buildfix14cr5t2.tgz"}) {
    c.add_selected("merchant_download_names", 2, path);
  }

  // Sealed secrets under the fuzz target's key, with a fixed nonce so the files stay the same; a
  // selector byte (0: second factor, 1: webhook) in front.
  using namespace tarvel::merchant;
  DataKey key;
  if (!key.set("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f", PassPhrase::refused)) std::abort();
  struct FixedNonce final : common::RandomSource {
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), std::uint8_t(0xA5)); }
  } nonce;
  const std::string twofa = key.seal(kSealedTwoFASecret, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", nonce).value();
  const std::string webhook = key.seal(kSealedWebhookSecret, "whsec_0123456789abcdef", nonce).value();
  const auto selected = [](std::uint8_t selector, std::string_view text) {
    Bytes input{selector};
    input.insert(input.end(), text.begin(), text.end());
    return input;
  };
  c.add_truncated("merchant_sealed_secret", selected(0, twofa));
  c.add_truncated("merchant_sealed_secret", selected(1, webhook));
  c.add("merchant_sealed_secret", selected(0, " JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP "));
  c.add("merchant_sealed_secret", selected(0, "tarvel2fa:v1:"));

  c.add("merchant_data_key", "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  c.add("merchant_data_key", " ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8= ");
  c.add("merchant_data_key", "a pass phrase of at least thirty-two bytes");
  c.add("merchant_data_key", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pg==");

  const auto permissions = [](std::uint8_t role, std::string_view permission, std::string_view json) {
    std::string input{static_cast<char>(role), static_cast<char>(permission.size())};
    return input + std::string(permission) + std::string(json);
  };
  c.add("merchant_permissions", permissions(5, "transfer.write", R"(["transfer.*"])"));
  c.add("merchant_permissions", permissions(1, "security.write", R"(["wallet.read", "audit.*", "*"])"));
  c.add("merchant_permissions", permissions(6, "transfers", R"(["transfer.*")"));
  c.add("merchant_permissions", permissions(0, "x", ""));

  const auto guarded = [](std::string_view key, std::string_view authorization, std::string_view method,
                          std::string_view prefix, std::string_view path) {
    std::string input;
    for (std::string_view part : {key, authorization, method, prefix}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(path);
  };
  c.add("merchant_request_guards", guarded("", "BEARER  k ", "POST", "/api/v1/transfers/", "/api/v1/transfers/t/cancel"));
  c.add("merchant_request_guards", guarded(" key ", "Bearer other", "DELETE", "/api/v1/wallets/", "/api/v1/wallets/w/"));
  c.add("merchant_request_guards", guarded("", "Bearer", "GET", "/x/", "//a//b//"));
  c.add("merchant_request_guards", guarded("", "", "POST", "", "/api/v1/payment-intents/pi_1/scanner-output"));

  for (const char* path : {"/a/../b", "//api//v1/./wallets/", "/api/v1/wallets", "../..", "/downloads/x/a b?#%",
                           "", "/a/b/../../.."}) {
    c.add("http_mux", path);
  }

  const auto ranged = [](std::uint16_t size, std::string_view date, std::string_view header) {
    std::string input{static_cast<char>(size & 0xff), static_cast<char>(size >> 8), static_cast<char>(date.size())};
    return input + std::string(date) + std::string(header);
  };
  c.add("http_range", ranged(10, "Mon, 02 Jan 2006 22:04:05 GMT", "bytes=0-3"));
  c.add("http_range", ranged(10, "Thu, 01 Jan 1970 00:00:00 GMT", "bytes=20-"));
  c.add("http_range", ranged(0, "", "bytes=-5, 1-2,,"));
  c.add("http_range", ranged(65535, "Fri, 31 Dec 9999 23:59:60 GMT", "bytes=-0,65534-70000"));

  c.add("merchant_cookie", "theme=dark; tarvel_dashboard_session=0123456789abcdef; tarvel_dashboard_session=x");
  c.add("merchant_cookie", "a=1\ntarvel_dashboard_session=\"quoted\"");
  c.add("merchant_cookie", "tarvel_dashboard_session=bad\\value; tarvel_dashboard_session= ok ");

  // Method, path, Host, Origin, X-Forwarded-Proto, Sec-Fetch-Site, Content-Type and Content-Length
  // length-prefixed, then the Cookie header; kLive is the fuzz store's live session.
  struct GateRequest {
    std::string_view method, path, host, origin = "", proto = "", site = "", type = "", length = "", cookie = "";
  };
  const auto request = [](const GateRequest& r) {
    std::string input;
    for (std::string_view part : {r.method, r.path, r.host, r.origin, r.proto, r.site, r.type, r.length}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(r.cookie);
  };
  constexpr std::string_view kLive = "tarvel_dashboard_session=0123456789abcdef0123456789abcdef0123456789abcdef";
  c.add("merchant_request_gate", request({.method = "GET", .path = "/api/v1/wallets", .host = "Shop.Example.COM:8090"}));
  c.add("merchant_request_gate", request({.method = "POST", .path = "/tarveladmin/login", .host = "shop.example.com",
                                          .origin = "https://attacker.example", .proto = "https"}));
  c.add("merchant_request_gate",
        request({.method = "POST", .path = "/dashboard/login/", .host = "[::1]:8090", .origin = "http://[::1]:8090"}));
  c.add("merchant_request_gate", request({.method = "PUT", .path = "/tarveladmin/login", .host = "evil.example"}));
  c.add("merchant_request_gate", request({.method = "GET", .path = "/wallet%2Fx", .host = "evil.example",
                                          .origin = "HTTPS://SHOP.EXAMPLE.COM"}));
  c.add("merchant_request_gate", request({.method = "OPTIONS", .path = "/", .host = ""}));
  c.add("merchant_request_gate", request({.method = "GET", .path = "/api/v1/me", .host = "shop.example.com",
                                          .cookie = kLive}));
  c.add("merchant_request_gate", request({.method = "POST", .path = "/api/v1/webhooks", .host = "shop.example.com",
                                          .type = "text/plain", .length = "23", .cookie = kLive}));
  c.add("merchant_request_gate",
        request({.method = "POST", .path = "/api/v1/webhooks", .host = "shop.example.com", .site = "same-origin",
                 .type = "application/json; charset=utf-8", .length = "23", .cookie = "a=1; " + std::string(kLive)}));
  c.add("merchant_request_gate",
        request({.method = "DELETE", .path = "/api/v1/wallets/wal_1", .host = "shop.example.com", .proto = "https",
                 .site = "cross-site", .length = "0", .cookie = kLive}));
  c.add("merchant_request_gate",
        request({.method = "POST", .path = "/api/v1/security/users", .host = "shop.example.com",
                 .origin = "https://shop.example.com", .proto = "https", .type = "text/plain", .length = "9",
                 .cookie = kLive}));

  // Method and path length-prefixed, then the body.
  const auto rotation = [](std::string_view method, std::string_view path, std::string_view body) {
    std::string input;
    for (std::string_view part : {method, path}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(body);
  };
  c.add("merchant_api_key_rotate", rotation("POST", "/api/v1/security/api-keys/key_0123/rotate", ""));
  c.add("merchant_api_key_rotate", rotation("POST", "/api/v1/security/api-keys//key_0123/rotate/",
                                            R"({"grace_seconds":0})"));
  c.add("merchant_api_key_rotate", rotation("POST", "/api/v1/security/api-keys/ k /rotate", R"({"Grace_Seconds":86400})"));
  c.add("merchant_api_key_rotate", rotation("GET", "/api/v1/security/api-keys/key_0123/revoke", R"({"grace_seconds":-1})"));
  c.add("merchant_api_key_rotate", rotation("POST", "/api/v1/security/api-keys/a/b/rotate", R"({"grace_seconds":1.5})"));
  c.add("merchant_api_key_rotate", rotation("POST", "", R"([{"grace_seconds":null}])"));

  // The request kind, then its body.
  const auto account = [](std::uint8_t kind, std::string_view body) { return static_cast<char>(kind) + std::string(body); };
  c.add("merchant_account_requests",
        account(0, R"({"dashboard_password":"unlock","workspace_api_key":"tvl_live_00","email":"o@x","password":"p"})"));
  c.add("merchant_account_requests", account(1, R"({"Password":"correct horse","otp":"123456"})"));
  c.add("merchant_account_requests", account(2, "null"));
  c.add("merchant_account_requests",
        account(3, R"({"email":"a@b","role":"operator","permissions":["transfer.*","x"],"password":"p"})"));
  c.add("merchant_account_requests", account(3, R"({"permissions":"*"})"));
  c.add("merchant_account_requests", account(4, R"({"code":123456})"));
  c.add("merchant_account_requests", account(6, R"({"token":" abc ","password":"p","token":"last"})"));
  c.add("merchant_account_requests", account(7, R"({"address":"tvl1q","label":"rent","note":""})"));
  c.add("merchant_account_requests",
        account(8, R"({"require_beneficiary_allowlist":true,"beneficiary_activation_delay_sec":0,)"
                   R"("high_risk_reauth_sec":600,"brand_name":" Shop ","settings_lock_minutes":10})"));
  c.add("merchant_account_requests", account(8, R"({"settings_lock_minutes":1.5})"));
  c.add("merchant_account_requests", account(9, R"({"label":"ci","scopes_csv":"wallet.read, transfer.*"})"));
  c.add("merchant_account_requests", account(9, "[]"));

  // Method length-prefixed, the collection (users: odd), then the path.
  const auto detail = [](std::string_view method, bool users, std::string_view path) {
    return static_cast<char>(method.size()) + std::string(method) + static_cast<char>(users ? 1 : 0) +
           std::string(path);
  };
  c.add("merchant_detail_paths", detail("POST", true, "/api/v1/security/users/usr_0123/lock"));
  c.add("merchant_detail_paths", detail("POST", true, "/api/v1/security/users/usr_0123/unlock/"));
  c.add("merchant_detail_paths", detail("GET", true, "/api/v1/security/users/usr_0123/lock"));
  c.add("merchant_detail_paths", detail("POST", true, "/api/v1/security/users//"));
  c.add("merchant_detail_paths", detail("POST", false, "/api/v1/security/beneficiaries/ben_1/activate/now"));
  c.add("merchant_detail_paths", detail("POST", false, "/api/v1/security/beneficiaries/ben_1//revoke"));
  c.add("merchant_detail_paths", detail("POST", false, "ben_1/revoke"));

  // The rule (0 URL, 1 address, 2 filter), then its input; a filter is length-prefixed before the
  // event type.
  const auto rule = [](std::uint8_t which, std::string_view text) { return static_cast<char>(which) + std::string(text); };
  for (const std::string_view url : {"https://hooks.example/x?y=1", "HTTP://10.0.0.1:8080/", "ftp://hooks.example/",
                                     "/relative", "http:///", " https://x/"}) {
    c.add("merchant_webhook_rules", rule(0, url));
  }
  for (const std::string_view address : {"8.8.8.8", "127.0.0.1", "::ffff:169.254.169.254", "fd00::1", "2606:4700::1",
                                         "localhost"}) {
    c.add("merchant_webhook_rules", rule(1, address));
  }
  const auto filter = [&](std::string_view list, std::string_view type) {
    return rule(2, static_cast<char>(list.size()) + std::string(list) + std::string(type));
  };
  c.add("merchant_webhook_rules", filter(" transfer.* , wallet.created ", "transfer.confirmed"));
  c.add("merchant_webhook_rules", filter("x,*", "x"));
  c.add("merchant_webhook_rules", filter("", "wallet.synced"));

  // Address check (even first byte) or wallet creation (odd), then the body.
  const auto body = [](bool wallet, std::string_view json) { return static_cast<char>(wallet ? 1 : 0) + std::string(json); };
  c.add("merchant_wallet_bodies", body(false, R"({"address":" tvlr1qq "} trailing)"));
  c.add("merchant_wallet_bodies", body(false, "null"));
  c.add("merchant_wallet_bodies",
        body(true, R"({"label":"till","mode":"client_address","address":"tvlr1qq","unlock_for_balance":true})"));
  c.add("merchant_wallet_bodies",
        body(true, R"({"Mode":" Restore ","MNEMONIC":"abandon abandon","pqc_priv_hex":"ab","kind":"merchant"})"));
  c.add("merchant_wallet_bodies", body(true, R"({"mode":5})"));

  // The client-transfer bodies: the first byte picks intent (0), submit (1), record (2), authorize
  // (3) or the raw transaction (4: the length-prefixed hex, then the base64).
  const auto pick = [](int which, std::string_view rest) { return static_cast<char>(which) + std::string(rest); };
  c.add("merchant_client_transfer_bodies",
        pick(0, R"({"wallet_id":"wal_1","to_address":" tvlr1qq ","amount":1500,"memo":"rent","max_auto_fee":0})"));
  c.add("merchant_client_transfer_bodies", pick(0, R"({"AMOUNT":-1})"));
  c.add("merchant_client_transfer_bodies",
        pick(1, R"({"raw_tx_hex":"0x0100\r\n00 ff","raw_tx_b64":"AQID","wallet_id":"wal_1","amount":5,)"
                R"("built_fee":7,"built_vweight":4096,"fee_safety":1.25,"client_signed":true,)"
                R"("transfer_intent_id":"txint_1","transfer_intent_hash":"ab"} tail)"));
  c.add("merchant_client_transfer_bodies", pick(1, R"({"raw_tx_hex":5})"));
  c.add("merchant_client_transfer_bodies", pick(1, R"({"raw_tx_b64":"AQID",)"));
  c.add("merchant_client_transfer_bodies",
        pick(2, R"({"wallet_id":"wal_1","txid":"abab","fee":9,"vweight":1,"idempotency_key":" k ",)"
                R"("transfer_intent_id":"txint_1","transfer_intent_hash":"ab","fee_safety":1e+21})"));
  c.add("merchant_client_transfer_bodies", pick(2, "null"));
  c.add("merchant_client_transfer_bodies",
        pick(3, R"({"wallet_id":"wal_1","address":"TVLR1QQ","challenge_id":"wchal_1","wallet_auth_pub":"AB",)"
                R"("wallet_auth_verifier":"cd\u00e9","signature":"ef","scopes":["x","y"]})"));
  c.add("merchant_client_transfer_bodies", pick(3, R"({"scopes":"x"})"));
  const auto raw_tx = [&](std::string_view hex, std::string_view base64) {
    return pick(4, static_cast<char>(hex.size()) + std::string(hex) + std::string(base64));
  };
  c.add("merchant_client_transfer_bodies", raw_tx(" 0x01ab\r\n cd ", "AQID"));
  c.add("merchant_client_transfer_bodies", raw_tx(" \n", " AQID\r\nBA== "));
  c.add("merchant_client_transfer_bodies", raw_tx("", "AQ$D"));
  c.add("merchant_client_transfer_bodies", raw_tx("0x", ""));

  // Two scope lists, the required scope and two address lists length-prefixed, then the client.
  const auto lists = [](std::string_view scopes_a, std::string_view scopes_b, std::string_view required,
                        std::string_view ips_a, std::string_view ips_b, std::string_view client) {
    std::string input;
    for (std::string_view part : {scopes_a, scopes_b, required, ips_a, ips_b}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(client);
  };
  c.add("merchant_api_key_scopes", lists("wallet.read,wallet.write", "transfer.*", "transfer.quote", "203.0.113.7",
                                         "198.51.100.1", "203.0.113.7"));
  c.add("merchant_api_key_scopes", lists("transfer.write", " webhook.write ", "webhook.read", "203.0.113.0/24", " ",
                                         "203.0.113.8"));
  c.add("merchant_api_key_scopes", lists(" * ", "", "scanner.write", "", ",", ""));
  c.add("merchant_api_key_scopes", lists(".*", "a.*,b", "a.b", "::1", "2001:db8::1", "2001:DB8::1"));

  // A scanner report: the global index (8 bytes, big-endian), the length-prefixed receive address,
  // then the txid.
  const auto report = [](std::uint64_t gidx, std::string_view address, std::string_view txid) {
    std::string input;
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>(gidx >> shift);
    input += static_cast<char>(address.size());
    return input + std::string(address) + std::string(txid);
  };
  c.add("merchant_credit_metadata", report(42, "tvlr1qpzry9x8gf2tvdw0s3jn54khce6mua7l", std::string(64, 'a')));
  c.add("merchant_credit_metadata", report(~std::uint64_t{0}, "tvlr1\"quoted\"\\<&>", "ab\ncd\x01\x7f"));
  c.add("merchant_credit_metadata", report(0, "caf\xc3\xa9 \xe2\x80\xa8", "\xff\xfe\xc3"));

  // A workspace export file behind its length-prefixed password: one that opens, with fixed salt and
  // nonce so the seed stays the same, and its truncations.
  const auto with_password = [](std::string_view password, std::string_view file) {
    Bytes input{static_cast<std::uint8_t>(password.size())};
    input.insert(input.end(), password.begin(), password.end());
    input.insert(input.end(), file.begin(), file.end());
    return input;
  };
  const Merchant shop{.id = "mrc_0123456789abcdef01234567", .name = "Acme Shop"};
  const std::vector<WalletRecord> wallets = {{.id = "wal_1", .label = "Till", .address = "tvl1first"}};
  struct FixedBytes final : common::RandomSource {
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), std::uint8_t(0x5A)); }
  } fixed;
  const auto file = build_workspace_export_file("tvl_key_0123456789abcdef0123456789abcdef0123456789abcdef", &shop,
                                                wallets, "file password", "Q1 backup",
                                                common::Time::from_unix(1'800'000'000), fixed);
  const std::string text = common::to_json(file.value()).value();
  c.add_truncated("merchant_workspace_file", with_password("file password", text));
  c.add("merchant_workspace_file", with_password("other password", text));
  c.add("merchant_workspace_file", with_password("p", R"({"version":"tarvel-workspace-export-v1","type":)"
                                                      R"("workspace_export","encryption":{"iterations":99999999999}})"));

  // A login, sign-up or workspace request: length-prefixed content type and query, then the body.
  const auto form = [](std::string_view type, std::string_view query, std::string_view body) {
    std::string input;
    for (std::string_view part : {type, query}) {
      input += static_cast<char>(part.size());
      input += part;
    }
    return input + std::string(body);
  };
  c.add("merchant_dashboard_forms", form("application/x-www-form-urlencoded", "",
                                         "email=+Ann%40Shop.example+&password=a+b&otp=+123456+&display_name=%20A"));
  c.add("merchant_dashboard_forms", form("application/json", "email=q%40x",
                                         R"({"email":" B@X ","password":" pw ","otp":"1","api_key":"tvl_key_x"})"));
  c.add("merchant_dashboard_forms", form("Application/JSON; charset=utf-8", "", R"({"api_key": 5} trailing)"));
  c.add("merchant_dashboard_forms", form("text/plain", "email=%zz&email=second", "null"));

  // Stored preparation workflows: a transfer's at a later stage, a maintenance run's, keys in
  // another case with unknown members, and a member of the wrong kind.
  const std::string workflow =
      R"({"version":"auto-prepare-send-v2","final_to_address":"tvl1dest","final_amount":250000000,)"
      R"("final_memo":"order \"7\"","fee_mode":"auto","manual_fee":1200,"fee_safety":1.1,"max_auto_fee":5000000,)"
      R"("stage":2,"last_preparation_txid":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("last_preparation_fee":3000,"last_preparation_vweight":900000,"last_preparation_inputs":7,)"
      R"("last_preparation_sent_at":1800000000,"stage_retry_count":1,"selection_skip":14,)"
      R"("max_preparation_fee":5000000,"max_workflow_fee":10000000})";
  c.add_truncated("merchant_preparation_workflow", Bytes(workflow.begin(), workflow.end()));
  c.add("merchant_preparation_workflow",
        R"({"version":"wallet-maintenance-v40","final_to_address":"tvl1self","final_amount":0,"fee_mode":"auto",)"
        R"("fee_safety":1,"max_auto_fee":0,"stage":1})");
  c.add("merchant_preparation_workflow", " {\"STAGE\":3,\"Fee_Safety\":2e-3,\"extra\":[null,{}]}\n");
  c.add("merchant_preparation_workflow", R"({"stage":"2","final_amount":-1})");
}

// The public chain view's readers: heartbeat bodies, RSA keys in XML, node registries (a selector
// byte, then text or JSON) and block queries or raw blocks (a selector byte, then the text).
void payment_seeds(Corpus& c) {
  // Intent creation (first byte 0), scanner report (1) or address-pool request (2), then the body.
  const auto body = [](std::uint8_t which, std::string_view json) {
    Bytes input{which};
    input.insert(input.end(), json.begin(), json.end());
    return input;
  };
  for (const std::string_view intent :
       {R"({"amount":2500,"currency":" XTV ","order_ref":"o-1","metadata":{"b":1, "a":[2]},"expires_in_sec":-5})",
        R"({"AMOUNT":1,"metadata":null,"wallet_id":"wal_1","dedicated_wallet":true} trailing)",
        R"({"amount":-1})", R"({"metadata":"<&> ","expires_in_sec":9223372036854775807})"}) {
    c.add_truncated("merchant_payment_bodies", body(0, intent));
  }
  for (const std::string_view report :
       {R"({"receive_address":"tvlr1qq","subaddress_index":-3,"txid":"ABCDEF","gidx":18446744073709551615,"amount":5})",
        R"({"Txid":" ab ","gidx":1.5})", "null"}) {
    c.add_truncated("merchant_payment_bodies", body(1, report));
  }
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const std::string address =
      *tarvel::addr::encode_ring_address(&params, Bytes(tarvel::addr::kMlKem768PublicKeyBytes, 0x5a));
  std::string upper = address;
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  for (const std::string& pool :
       {R"({"merchant_id":"mrc_1","wallet_id":"wal_1","entries":[{"address":")" + address +
            R"(","receive_index":2},{"address":" )" + upper + R"( ","receive_index":0}]})",
        std::string(R"({"merchant_id":"mrc_1","wallet_id":"wal_1","entries":[{"address":"tvlr1qq","receive_index":-1}]})"),
        std::string(R"({"entries":{}})")}) {
    c.add_truncated("merchant_payment_bodies", body(2, pool));
  }

  // Transfer quote and creation bodies: every field, keys in another case with junk after the
  // value, and values of the wrong kind.
  for (const std::string_view transfer :
       {R"({"wallet_id":"wal_1","to_address":" tvlr1qq ","amount":100000000,"fee_mode":" Manual ",)"
        R"("manual_fee":151,"fee_safety":1.25,"max_auto_fee":5000000,"idempotency_key":"order-7","memo":"rent \u00e9"})",
        R"({"AMOUNT":18446744073709551615,"Fee_Safety":2e-3,"extra":[null,{}]} trailing)",
        R"({"amount":-1,"fee_safety":"high"})", "null"}) {
    c.add_truncated("merchant_transfer_bodies", Bytes(transfer.begin(), transfer.end()));
  }

  for (const std::string_view query : {"start=5000", "limit=9&start=%204097%20", "start=18446744073709551616",
                                       "start=-1", "start=abc&start=5", "start=%zz", "start=+7"}) {
    c.add("merchant_scan_start", query);
  }
}

void vorn_seeds(Corpus& c) {
  const auto b64 = [](const Bytes& bytes) { return common::Base64::standard().encode(bytes); };
  const Bytes modulus = *common::from_hex(
      "ad80c93e443d12ad5c145e1af1f15aa0e12ea5070961acec08b72782d25580c0e2ec0df5dfebf024d42c4777691444958231bd600801e3"
      "6c9bb15d5b2a1de7823e45c3a3723fd72083001bb32d30617d0eab4cc6252d9da8c2781cc60a3031f66ad4e2f8c9b7ca00ba442e60dd078"
      "5f651d009964ca91a34d0519b8433a491ed");
  const auto xml = [&](const Bytes& n, const Bytes& e) {
    return "<RSAKeyValue><Modulus>" + b64(n) + "</Modulus><Exponent>" + b64(e) + "</Exponent></RSAKeyValue>";
  };
  const std::string key = xml(modulus, {1, 0, 1});
  for (const std::string& text : {key, xml(Bytes(127, 0xc5), {1, 0, 1}), xml(modulus, {0, 0, 1}),
                                  xml(modulus, Bytes(9, 1)), std::string("<K><Modulus>&amp;</Modulus></K>"),
                                  std::string("<!DOCTYPE k [<!ENTITY e \"x\">]><k>&e;</k>")}) {
    c.add_truncated("merchant_rsa_xml_key", Bytes(text.begin(), text.end()));
  }

  const std::string heartbeat =
      R"({"id":"miner-7","code":"M7","name":"Seven","region":"Europe / Norway","lat":59.9139,"lon":10.7522,)"
      R"("version":"surface-1.4","listen_mode":"outbound","block_height":1234,"public_key_xml":)" +
      *common::to_json(key) +
      R"(,"signed_at_unix":1800000000,"nonce":"n-1","signature":")" +
      b64(*common::from_hex("0641a0836037f1eea92bff3edd0b4697bf76b51b5d3442bfc60c549ccde8b07cee246f851c411135efa9877c4e6049e"
                            "c443af626403641a5c37811dbff79ee4a5150c5f6e5683df7ca3c3ebdb5f0a66fe38099326c1839026fa26c7ceb6"
                            "a46d3df91433e84f9cfdd214cf29d05cc3d2247c9826dd50336163cf47fa094daf50f")) +
      R"("})";
  c.add_truncated("merchant_vorn_heartbeat", Bytes(heartbeat.begin(), heartbeat.end()));
  c.add("merchant_vorn_heartbeat", R"({"LAT":1.5,"Lon":-2,"extra":[{}]} trailing)");
  c.add("merchant_vorn_heartbeat", R"({"id":"a|b","nonce":"x","signed_at_unix":-1,"lat":"north"})");

  c.add_selected("merchant_vorn_registry", 0, " x-1 | X1 | Xeno | R | C | Core | 10.5 | -20.25 | kind | Gold | more ;"
                                              "short|entry;y|Y|n|r|c|x|north|5;;z|Z|n|r|c|x|NaN|inf");
  c.add_selected("merchant_vorn_registry", 0, "");
  c.add_selected("merchant_vorn_registry", 1, R"([{"id":"Edge-1"},{"ID":"j-2","sort":5,"accent":"Violet "}])");
  c.add_selected("merchant_vorn_registry", 1, R"([{"lat":"north"}] )");
  c.add_selected("merchant_vorn_registry", 1, R"({"id":"x"})");

  c.add_selected("merchant_vorn_block", 0, "height=7&hash=ab");
  c.add_selected("merchant_vorn_block", 0, "hash=%20ab%20&height=");
  c.add_selected("merchant_vorn_block", 0, "height=-1;x&&height=9223372036854775808");
  const tarvel::params::ChainParams mainnet = *tarvel::params::active(tarvel::params::empty_env());
  const std::string genesis = common::to_hex(tarvel::wire::genesis_block(mainnet, mainnet.genesis_nonce).serialize());
  c.add_selected("merchant_vorn_block", 1, " " + genesis + "\n");
  c.add_selected("merchant_vorn_block", 1, genesis.substr(0, 170));
  c.add_selected("merchant_vorn_block", 1, "zz");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  Corpus corpus(argv[1]);
  common_seeds(corpus);
  wire_seeds(corpus);
  address_seeds(corpus);
  murok_seeds(corpus);
  library_seeds(corpus);
  codec_seeds(corpus);
  state_seeds(corpus);
  chain_seeds(corpus);
  coinbase_mint_seeds(corpus);
  range_proof_seeds(corpus);
  relay_seeds(corpus);
  node_seeds(corpus);
  p2p_seeds(corpus);
  transfer_artifact_seeds(corpus);
  transfer_message_seeds(corpus);
  host_export_seeds(corpus);
  rpc_seeds(corpus);
  cli_seeds(corpus);
  wallet_seeds(corpus);
  manifest_and_nat_seeds(corpus);
  companion_seeds(corpus);
  merchant_seeds(corpus);
  payment_seeds(corpus);
  vorn_seeds(corpus);
  return 0;
}
