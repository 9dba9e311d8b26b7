/*
 * Encodes a commitment root, a linear opening and a multi-opening argument, decodes them again,
 * and feeds cut or altered bytes to the decoders to pin down the exact error code. The tests share
 * one set of records, built on first use and never changed; a test that needs a bad value alters
 * its own copy. Since the encoders write counts and challenges as given, most malformed inputs
 * come from the encoder itself. The codes separate two failures: MUROK_MP_ERR_INVALID_ARG when
 * bytes run out, MUROK_MP_ERR_DOMAIN when a value is refused.
 */
#include "murokcore/proofs/native/vector_commitment_q28.h"

#include <gtest/gtest.h>

#include <functional>

#include "murokcore/lattice/test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::testing::SplitMix64;
using namespace lattice::vector_commitment;

struct Records {
  VectorCommitmentRootV12 root;
  VectorLinearOpeningV12 opening;
  LatticeVectorMultiOpeningIpaProofV13 ipa;
};

// A root, an opening and a 64-entry, 5-form argument over synthetic entries.
const Records& records() {
  // A function-local static, so the costly argument is built once however many tests ask for it.
  static const Records r = [] {
    // The fixed seed gives the same records on each run, so a failing cut or row can be
    // reproduced.
    SplitMix64 rng(21);
    std::vector<Entry> entries;
    for (int i = 0; i < 64; ++i) entries.push_back(rng.polyvec<5>());
    const common::Bytes context = {'c'};
    CommitmentStatement statement{rng.digest(), rng.digest(), context};
    Records out;
    out.root = *commit_polyvec_vector_v12(entries, statement);
    std::vector<std::vector<std::uint64_t>> forms(5, std::vector<std::uint64_t>(64));
    for (auto& form : forms)
      for (auto& c : form) c = rng.next() % kQ;
    out.opening = *open_polyvec_linear_v12(entries, forms[0], out.root, "label", statement);
    std::vector<Entry> claimed;
    // Claimed values stand in the same order as the forms: claimed[i] is form i evaluated on the
    // entries.
    for (const auto& form : forms) claimed.push_back(*linear_eval_v12(entries, form));
    out.ipa = *build_polyvec_multi_opening_ipa_v13_with_domain(entries, forms, claimed, out.root.root_digest,
                                                               statement.statement_digest, context);
    return out;
  }();
  return r;
}

// Uses EXPECT_EQ because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value.
template <typename Record, typename Append>
common::Bytes encode(const Record& record, Append append) {
  common::Bytes out;
  EXPECT_EQ(append(out, record), MUROK_OK);
  return out;
}

// The code of decoding `bytes` (MUROK_OK when it decodes).
template <typename Decode>
MurokErrorCode decode_code(common::ByteSpan bytes, Decode decode) {
  // Only the code is reported; bytes left over after a decoded record are not noticed here.
  RangeQ28Cursor cursor(bytes);
  const auto r = decode(cursor);
  return r ? MUROK_OK : r.error();
}

const auto kDecodeRoot = [](RangeQ28Cursor& c) { return decode_vector_commitment_root_q28_v12(c); };
const auto kDecodeOpening = [](RangeQ28Cursor& c) { return decode_vector_opening_q28_v12(c); };
const auto kDecodeIpa = [](RangeQ28Cursor& c) { return decode_hidden_vector_ipa_q28_v13(c); };

TEST(VectorCommitmentQ28, RootAndOpeningRoundTripInTheirSizes) {
  const Records& r = records();
  const common::Bytes root = encode(r.root, append_vector_commitment_root_q28_v12);
  // 4 + 4 + 4,500 + 3 * 32 = 4,604. The check is fatal because the next lines read through the raw
  // pointer.
  ASSERT_EQ(root.size(), 4604u);
  EXPECT_EQ(common::load_le32(root.data()), 12u);
  EXPECT_EQ(common::load_le32(root.data() + 4), 64u);
  RangeQ28Cursor root_cursor(root);
  EXPECT_EQ(decode_vector_commitment_root_q28_v12(root_cursor), r.root);

  const common::Bytes opening = encode(r.opening, append_vector_opening_q28_v12);
  ASSERT_EQ(opening.size(), 4600u);
  RangeQ28Cursor opening_cursor(opening);
  EXPECT_EQ(decode_vector_opening_q28_v12(opening_cursor), r.opening);

  // Each proper prefix keeps valid shape values, so running out of bytes is the only reason left
  // to fail.
  for (std::size_t n = 0; n < root.size(); ++n)
    ASSERT_EQ(decode_code(common::ByteSpan(root).first(n), kDecodeRoot), MUROK_MP_ERR_INVALID_ARG) << n;
  for (std::size_t n = 0; n < opening.size(); ++n)
    ASSERT_EQ(decode_code(common::ByteSpan(opening).first(n), kDecodeOpening), MUROK_MP_ERR_INVALID_ARG) << n;
}

TEST(VectorCommitmentQ28, ShapeValuesAreRefusedBeforeWhatTheyCount) {
  // Only the header is given: a -4 (not -1) shows that nothing after it was read.
  auto header = [](std::initializer_list<std::uint32_t> words) {
    common::Bytes out;
    for (std::uint32_t w : words) append_u32_v8(out, w);
    return out;
  };
  EXPECT_EQ(decode_code(header({13, 64}), kDecodeRoot), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({12, 32}), kDecodeRoot), MUROK_MP_ERR_DOMAIN);
  // With both words accepted, the decoder goes on to the root value and finds no bytes.
  EXPECT_EQ(decode_code(header({12, 64}), kDecodeRoot), MUROK_MP_ERR_INVALID_ARG);
  // An opening carries no version: its first word is the length.
  EXPECT_EQ(decode_code(header({63}), kDecodeOpening), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({64}), kDecodeOpening), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(decode_code(header({13, 64, 4}), kDecodeIpa), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({12, 64, 5}), kDecodeIpa), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({13, 32, 5}), kDecodeIpa), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({13, 64, 5}), kDecodeIpa), MUROK_MP_ERR_INVALID_ARG);

  // Counts far beyond the fixed shape are refused before anything is allocated for them.
  common::Bytes huge = header({13, 64, 5});
  // Fills the place of the three 32-byte digests between the header and the first count.
  huge.resize(huge.size() + 96);
  append_u32_v8(huge, 0xFFFFFFFF);
  EXPECT_EQ(decode_code(huge, kDecodeIpa), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode_code(header({0xFFFFFFFF}),
                        [](RangeQ28Cursor& c) { return decode_u64_vec_q28_v13(c); }),
            MUROK_MP_ERR_DOMAIN);

  // An opening cut inside its value.
  const common::Bytes opening = encode(records().opening, append_vector_opening_q28_v12);
  // 36 is the 4-byte length plus the 32-byte coefficients digest; 2,000 bytes further is 200 bytes
  // into the value's third 900-byte polynomial.
  EXPECT_EQ(decode_code(common::ByteSpan(opening).first(36 + 2000), kDecodeOpening), MUROK_MP_ERR_INVALID_ARG);
}

TEST(VectorCommitmentQ28, ArgumentRoundTripsInItsSize) {
  const LatticeVectorMultiOpeningIpaProofV13& ipa = records().ipa;
  const common::Bytes bytes = encode(ipa, append_hidden_vector_ipa_q28_v13);
  ASSERT_EQ(bytes.size(), 275068u);
  RangeQ28Cursor cursor(bytes);
  EXPECT_EQ(decode_hidden_vector_ipa_q28_v13(cursor), ipa);
  EXPECT_EQ(cursor.remaining(), 0u);

  // Truncations: every cut through the header, the digests and the first round's counts, every cut
  // within two bytes of each polynomial boundary, every cut through the last 40 bytes, and a stride
  // through the polynomial bodies (a full sweep would decode 275,068 prefixes).
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 500; ++n) cuts.push_back(n);
  // 3 * 4 + 3 * 32 + 2 * (4 + 5 * 32) + 4 = 440: header, digests, two counted digest lists and the
  // round count.
  std::size_t offset = 440;  // first round
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t side = 0; side < 2; ++side) {
      offset += 4;
      // 25 polynomials a side: five PolyVecs of five. At d = 0 the same cut is added twice, which
      // only repeats a check.
      for (std::size_t k = 0; k < 25; ++k, offset += kQ28PolySize)
        for (std::size_t d = 0; d < 3; ++d) cuts.insert(cuts.end(), {offset - d, offset + d});
    }
    // Steps over the round's u64 challenge, so offset is now the start of the next round or, after
    // the sixth, of the final value at 270,536.
    offset += 8;
    cuts.insert(cuts.end(), {offset - 1, offset, offset + 1});
  }
  for (std::size_t k = 0; k < 5; ++k, offset += kQ28PolySize)  // the final value
    for (std::size_t d = 0; d < 3; ++d) cuts.insert(cuts.end(), {offset - d, offset + d});
  // 997 shares no factor with the 900-byte polynomial size, so the cuts keep landing at different
  // places inside the polynomials.
  for (std::size_t n = 500; n < bytes.size(); n += 997) cuts.push_back(n);
  // The last 40 bytes are the 32-byte proof digest and the end of the final value.
  for (std::size_t n = bytes.size() - 40; n < bytes.size(); ++n) cuts.push_back(n);
  for (std::size_t n : cuts)
    ASSERT_EQ(decode_code(common::ByteSpan(bytes).first(n), kDecodeIpa), MUROK_MP_ERR_INVALID_ARG) << n;
}

TEST(VectorCommitmentQ28, ArgumentCountsAndChallenges) {
  const LatticeVectorMultiOpeningIpaProofV13& ipa = records().ipa;
  using Proof = LatticeVectorMultiOpeningIpaProofV13;
  struct Row {
    const char* name;
    std::function<void(Proof&)> change;
    MurokErrorCode code;
  };
  // Each row breaks one rule of a valid proof. The challenges q and 3q are non-zero as stored but
  // reduce to 0, so the zero test has to follow the reduction.
  const Row rows[] = {
      {"four coefficient digests", [](Proof& p) { p.coefficient_digests.pop_back(); }, MUROK_MP_ERR_DOMAIN},
      {"six value digests", [](Proof& p) { p.value_digests.push_back({}); }, MUROK_MP_ERR_DOMAIN},
      {"five rounds", [](Proof& p) { p.rounds.pop_back(); }, MUROK_MP_ERR_DOMAIN},
      {"seven rounds", [](Proof& p) { p.rounds.push_back(p.rounds[0]); }, MUROK_MP_ERR_DOMAIN},
      {"four left values", [](Proof& p) { p.rounds[3].left.pop_back(); }, MUROK_MP_ERR_DOMAIN},
      {"six right values", [](Proof& p) { p.rounds[5].right.push_back({}); }, MUROK_MP_ERR_DOMAIN},
      {"challenge 0", [](Proof& p) { p.rounds[2].challenge = 0; }, MUROK_MP_ERR_DOMAIN},
      {"challenge q", [](Proof& p) { p.rounds[2].challenge = kQ; }, MUROK_MP_ERR_DOMAIN},
      {"challenge 3q", [](Proof& p) { p.rounds[0].challenge = 3 * kQ; }, MUROK_MP_ERR_DOMAIN},
  };
  for (const Row& row : rows) {
    Proof p = ipa;
    row.change(p);
    // encode also expects MUROK_OK, which shows that the refusal comes from the decoder and not
    // the encoder.
    const common::Bytes bytes = encode(p, append_hidden_vector_ipa_q28_v13);
    EXPECT_EQ(decode_code(bytes, kDecodeIpa), row.code) << row.name;
  }
  // A challenge at or above q is reduced as it is read.
  Proof above = ipa;
  // Adding 2q leaves the residue unchanged, so decoding must give back the original challenge.
  above.rounds[1].challenge += 2 * kQ;
  const common::Bytes bytes = encode(above, append_hidden_vector_ipa_q28_v13);
  RangeQ28Cursor cursor(bytes);
  EXPECT_EQ(decode_hidden_vector_ipa_q28_v13(cursor)->rounds[1].challenge, ipa.rounds[1].challenge);

  Proof ntt = ipa;
  // One polynomial deep in the argument is enough to make the encoder refuse the whole proof.
  ntt.rounds[4].right[2][1].domain = lattice::kNttDomain;
  common::Bytes out;
  EXPECT_EQ(append_hidden_vector_ipa_q28_v13(out, ntt), MUROK_MP_ERR_DOMAIN);
  VectorCommitmentRootV12 root = records().root;
  // Coefficients run from 0 to q - 1, so q is the smallest value out of range.
  root.root_value[0].coeffs[0] = kQ;
  EXPECT_EQ(append_vector_commitment_root_q28_v12(out, root), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
