/*
 * Checks the scalar derivations, both BLAKE3 transcripts, the seed expansions and the Merlin layer
 * in two ways. The first tests write the expected framing out byte by byte, hash it with plain
 * BLAKE3 or replay it as Merlin operations, and compare. The TranscriptVectors tests compare the
 * same functions with stored answers from a JSON file. Where a draw advances a transcript, the
 * tests copy it or build a twin first, since results are comparable only from equal states.
 */
#include "murokcore/proofs/transcript.h"

#include <gtest/gtest.h>

#include "murokcore/lattice/ntt.h"
#include "murokcore/proofs/transcript_merlin.h"
#include "primitives/test_vectors.h"

namespace murok::proofs {
namespace {

using lattice::kQ;
using lattice::kQMinus1;

// Reference framing written out byte by byte, hashed with plain BLAKE3.
common::ByteWriter& lp(common::ByteWriter& w, std::string_view s) { return w.u64le(s.size()).text(s); }

// Takes the first 8 output bytes as a little-endian integer, which is the first candidate the
// rejection sampler looks at. It predicts a derived scalar only when that candidate is accepted.
std::uint64_t first_word(const common::ByteWriter& framing) {
  std::uint8_t word[8];
  primitives::Blake3().update(framing.view()).reader().read(word);
  return common::load_le64(word);
}

lattice::Seed seed_of(std::uint8_t fill) {
  lattice::Seed s;
  s.fill(fill);
  return s;
}

TEST(ScalarDerivation, FramingAndRanges) {
  common::ByteWriter fq, fq_star;
  // The two zeros are the length of the empty label and the number of parts; no part follows.
  fq.text("Murok-FiatShamir-Fq-Rejection-v1").u64le(0).u64le(0);
  fq_star.text("Murok-FiatShamir-FqStar-Rejection-v1").u64le(0).u64le(0);
  // The first word of these two inputs lies within its bound (rejection is tested with the sampler).
  EXPECT_EQ(hash_to_scalar_fq("", {}), first_word(fq) % kQ);
  // A word mod (q - 1) lies in [0, q - 2], so adding 1 gives [1, q - 1] and zero cannot occur.
  EXPECT_EQ(hash_to_nonzero_scalar_fq("", {}), first_word(fq_star) % kQMinus1 + 1);

  const common::Bytes a = {'a'}, b = {'b'}, ab = {'a', 'b'};
  // Both calls carry the bytes "ab" in total; the part count and the lengths keep them apart.
  EXPECT_NE(hash_to_scalar_fq("x", {a, b}), hash_to_scalar_fq("x", {ab}));
  // Label and parts each carry their length, and the part count comes first.
  common::ByteWriter two_parts;
  two_parts.text("Murok-FiatShamir-Fq-Rejection-v1");
  // The bytes after the domain string are LE64(1) "x" LE64(2) LE64(1) "a" LE64(1) "b".
  lp(two_parts, "x").u64le(2);
  lp(lp(two_parts, "a"), "b");
  EXPECT_EQ(hash_to_scalar_fq("x", {a, b}), first_word(two_parts) % kQ);
  // Label and part are equal here, so the two domain strings account for the difference.
  EXPECT_NE(hash_to_scalar_fq("x", {a}), hash_to_nonzero_scalar_fq("x", {a}));
  for (std::uint8_t i = 0; i < 50; ++i) {
    const common::Bytes part = {i};
    EXPECT_LT(hash_to_scalar_fq("r", {part}), kQ);
    const std::uint64_t s = hash_to_nonzero_scalar_fq("r", {part});
    EXPECT_GE(s, 1u);
    EXPECT_LT(s, kQ);
  }
}

TEST(MurokTranscript, ChallengesReadACopy) {
  MurokTranscript t(common::as_bytes("dom"));
  t.append_message("m", common::as_bytes("data"));
  // 40 bytes go past the 32 of a default BLAKE3 digest, so the extended output is compared too.
  std::uint8_t got[40], again[40], want[40];
  t.challenge_bytes("c", got);
  t.challenge_bytes("c", again);
  common::ByteWriter framing;
  // The innermost call writes first: "dom", then "m", "data" and "c".
  lp(lp(lp(lp(framing, "dom"), "m"), "data"), "c");
  primitives::Blake3().update(framing.view()).finalize(want);
  EXPECT_TRUE(std::equal(got, got + 40, want));
  EXPECT_TRUE(std::equal(got, got + 40, again));

  lattice::Seed c32;
  t.challenge_bytes("s", c32);
  // The label is used twice, once to draw the 32 bytes and once to derive the scalar from them.
  // Since a draw leaves t unchanged, c32 equals the bytes drawn inside the call.
  EXPECT_EQ(t.challenge_scalar_fq("s"), hash_to_scalar_fq("s", {c32}));
  EXPECT_EQ(t.challenge_scalar_fq_star("s"), hash_to_nonzero_scalar_fq("s", {c32}));
  // The sparse challenge expands the 32 challenge bytes under its own domain string: the first
  // drawn pair (position, sign bit) is always set.
  std::uint8_t pair[2];
  primitives::Blake3().update(common::as_bytes("Murok sparse challenge expansion v1")).update(c32).finalize(pair);
  // With weight 1 this first pair is the whole challenge: its first byte is the position, and an
  // odd second byte selects q - 1, which is -1 mod q.
  EXPECT_EQ(t.challenge_sparse_poly("s", 1).coeffs[pair[0]], (pair[1] & 1) ? kQMinus1 : 1);

  // Even empty data adds the label and a length of 0, so the same challenge label now gives other
  // bytes.
  t.append_message("m", {});
  t.challenge_bytes("c", again);
  EXPECT_FALSE(std::equal(got, got + 40, again));
}

TEST(MurokTranscript, SparseChallengeInNttDomain) {
  const MurokTranscript t(common::as_bytes("dom"));
  // Drawing does not change t, so this draw and the one inside challenge_sparse_poly_ntt start
  // from the same state and yield the same polynomial.
  lattice::Poly want = t.challenge_sparse_poly("ch", 39);
  ASSERT_EQ(lattice::ntt(want), MUROK_OK);
  lattice::Poly out;
  EXPECT_EQ(t.challenge_sparse_poly_ntt("ch", 39, out), MUROK_OK);
  EXPECT_EQ(out, want);
}

TEST(SafeTranscript, FramingAndChallengeRecords) {
  SafeTranscript t(common::as_bytes("first"), common::as_bytes("second"));
  t.append_message("label", common::as_bytes("data"));
  t.append_u64("n", 7);
  common::ByteWriter framing;
  framing.text("MUROK_TRANSCRIPT_V15_SECURE");
  lp(lp(lp(lp(framing, "first"), "second"), "label"), "data");
  // append_u64 must match a message of 8 data bytes, hence the 8 before the value.
  lp(framing, "n").u64le(8).u64le(7);
  EXPECT_EQ(t.transcript_digest(), primitives::blake3(framing.view()));

  // Same framing of append_message as MurokTranscript.
  MurokTranscript m(common::as_bytes("x"));
  // After the opening, m gets the same label and data as t; its own hash is checked against bytes
  // framed by the same helper.
  m.append_message("label", common::as_bytes("data"));
  std::uint8_t from_m[32];
  m.challenge_bytes("c", from_m);
  common::ByteWriter m_framing;
  lp(lp(lp(lp(m_framing, "x"), "label"), "data"), "c");
  EXPECT_EQ(primitives::blake3(m_framing.view()), std::to_array(from_m));

  // A challenge records its request and response, so the next one under the same label differs.
  SafeTranscript fork = t;
  const std::uint64_t s1 = t.challenge_scalar_fq("alpha");
  // The request is absorbed before the digest is taken, so d already covers it. The scalar then
  // comes from the label and d, and the response follows; writing these steps in another order
  // would give other bytes.
  lp(lp(framing, "challenge.request.fq"), "alpha");
  const Digest d = primitives::blake3(framing.view());
  EXPECT_EQ(s1, hash_to_scalar_fq("safe-transcript.challenge.fq.v1", {common::as_bytes("alpha"), d}));
  // The response is framed like append_u64, with s1 as its value.
  lp(framing, "challenge.response.fq").u64le(8).u64le(s1);
  EXPECT_EQ(t.transcript_digest(), primitives::blake3(framing.view()));
  // This second draw hashes a state that already holds the first request and its response.
  EXPECT_NE(t.challenge_scalar_fq("alpha"), s1);

  // fork was copied before any challenge. It now records one F_q* challenge, while t has recorded
  // two F_q challenges from the same start.
  const std::uint64_t star = fork.challenge_scalar_fq_star("alpha");
  EXPECT_GE(star, 1u);
  EXPECT_NE(fork.transcript_digest(), t.transcript_digest());
}

TEST(SparseExpansion, WeightsAndSigns) {
  struct Case {
    std::size_t weight;
    std::size_t nonzero;
  };
  // Weights 0 and 1 test the low end, and 300 is cut to 256. At 256 every position has to be set,
  // so an expansion that counted a repeated position twice would fall short of the expected
  // number.
  for (const auto& c : {Case{39, 39}, Case{0, 0}, Case{1, 1}, Case{256, 256}, Case{300, 256}}) {
    const lattice::Poly p = expand_sparse_challenge_from_seed(seed_of(3), c.weight);
    std::size_t count = 0;
    for (std::uint64_t v : p.coeffs) {
      if (v != 0) ++count;
      EXPECT_TRUE(v == 0 || v == 1 || v == kQMinus1) << v;
    }
    EXPECT_EQ(count, c.nonzero) << c.weight;
    EXPECT_EQ(p.domain, lattice::kCoeffDomain);
  }
  // The first drawn pair (position b0, sign from bit 0 of b1) is always set.
  std::uint8_t pair[2];
  const lattice::Seed seed = seed_of(3);
  primitives::Blake3().update(common::as_bytes("Murok-v3-Merlin-sparse-challenge-expansion")).update(seed).finalize(pair);
  EXPECT_EQ(expand_sparse_challenge_from_seed(seed, 1).coeffs[pair[0]], (pair[1] & 1) ? kQMinus1 : 1);
  // The transcript's expansion uses another domain string.
  MurokTranscript t(common::as_bytes("d"));
  lattice::Seed drawn;
  t.challenge_bytes("c", drawn);
  // Both sides expand the same 32 bytes at the same weight, so only the domain string can separate
  // them.
  EXPECT_NE(t.challenge_sparse_poly("c", 39), expand_sparse_challenge_from_seed(drawn, 39));
}

TEST(FieldScalarExpansion, PolyAndLanes) {
  for (std::uint8_t fill : {0, 1, 0xFF}) {
    const lattice::Seed seed = seed_of(fill);
    const lattice::Poly p = expand_field_scalar_challenge_poly_from_seed(seed);
    const Digest d = primitives::Blake3().update(common::as_bytes("Murok-v3-Merlin-field-scalar-challenge-v1")).update(seed).finalize();
    // The scalar hashes two parts: the seed itself and the first 8 bytes of a labelled digest of
    // that seed.
    EXPECT_EQ(p.coeffs[0], hash_to_nonzero_scalar_fq("merlin.field-scalar-challenge.rejection.v2",
                                                     {seed, common::ByteSpan(d.data(), 8)}));
    EXPECT_NE(p.coeffs[0], 0u);
    for (std::size_t i = 1; i < lattice::kN; ++i) EXPECT_EQ(p.coeffs[i], 0u);

    const auto three = expand_field_scalar_challenge_lanes_from_seed(seed, 3);
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    // Two lanes are a prefix of three, so the lane count does not enter the values here. In
    // challenge_scalars_ext the count is absorbed, and a different count changes the transcript.
    EXPECT_EQ(*expand_field_scalar_challenge_lanes_from_seed(seed, 2), std::vector(three->begin(), three->begin() + 2));
    EXPECT_NE((*three)[0], (*three)[1]);
    // Zero lanes is a valid request with an empty result, not an error.
    EXPECT_TRUE(expand_field_scalar_challenge_lanes_from_seed(seed, 0)->empty());
  }
}

// Lane counts come from proofs a peer sends: above the cap they are refused before any allocation
// (a count of 2^62 would otherwise throw out of the reservation).
TEST(LaneExpansion, CountsAboveTheCapAreRefused) {
  const lattice::Seed seed = seed_of(7);
  // The cap is inclusive: 65536 lanes of 8 bytes take 524288 bytes and are still accepted.
  const auto at_cap = expand_field_scalar_challenge_lanes_from_seed(seed, kMaxChallengeLanes);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), kMaxChallengeLanes);
  // The first count is one past the cap. For 2^62 lanes the size in bytes would be 2^65, more than
  // 64 bits hold, and the last is the largest std::size_t.
  for (const std::size_t lanes : {kMaxChallengeLanes + 1, std::size_t{1} << 62, ~std::size_t{0}}) {
    EXPECT_EQ(expand_field_scalar_challenge_lanes_from_seed(seed, lanes), std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED))
        << lanes;
    MurokMerlinTranscript refused("p"), untouched("p");
    EXPECT_EQ(refused.challenge_scalars_ext("amp", lanes), std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED)) << lanes;
    // Both transcripts started equal, so an equal next seed shows that the refused call absorbed
    // nothing.
    EXPECT_EQ(refused.challenge_seed("next"), untouched.challenge_seed("next")) << lanes;
  }
}

TEST(MurokMerlinTranscript, OperationsAreMerlinMessages) {
  MurokMerlinTranscript a("proto"), b("proto");
  a.append_u32("v", 3);
  // The value 3 as four little-endian bytes.
  b.append_message("v", std::array<std::uint8_t, 4>{3, 0, 0, 0});
  a.append_u64("w", 9);
  b.inner.append_u64("w", 9);
  // Copied before the first draw, because each draw advances the transcript. All four now stand at
  // the same state, so each can make one comparable draw under "ch".
  MurokMerlinTranscript a_copy = a, b_copy = b;
  const lattice::Seed seed = a.challenge_seed("ch");
  lattice::Seed raw;
  a_copy.challenge_bytes("ch", raw);
  EXPECT_EQ(seed, raw);                     // a seed is 32 challenge bytes
  EXPECT_EQ(seed, b.challenge_seed("ch"));  // append_u32 is a message of LE32
  EXPECT_EQ(b_copy.challenge_sparse_poly("ch", 39), expand_sparse_challenge_from_seed(seed, 39));

  // Zero lanes still absorb the label and the count.
  MurokMerlinTranscript c("p"), fresh("p");
  EXPECT_TRUE(c.challenge_scalars_ext("amp", 0)->empty());
  // The requests differ only in the zero-lane call before them, so its label and count must have
  // reached the state.
  EXPECT_NE(c.challenge_seed("x"), fresh.challenge_seed("x"));

  MurokMerlinTranscript d("p"), e("p");
  const auto lanes = d.challenge_scalars_ext("amp", 4);
  ASSERT_TRUE(lanes.has_value());
  ASSERT_EQ(lanes->size(), 4u);
  for (std::uint64_t s : *lanes) EXPECT_TRUE(s >= 1 && s < kQ);
  // d and e start equal and ask for the same number of lanes; one letter of the label is enough to
  // change the scalars.
  EXPECT_NE(*lanes, *e.challenge_scalars_ext("amq", 4));

  const std::string text = d.debug_string();
  EXPECT_NE(text.find("MurokMerlinTranscript"), std::string::npos);
  EXPECT_NE(text.find("inner"), std::string::npos);
}

// Known answers computed by an independent BLAKE3 implementation from the written definitions of
// the framing: every label byte, length prefix and rejection rule of the BLAKE3 transcripts.
class TranscriptVectors : public ::testing::Test {
 protected:
  // A missing key or a number that does not fit throws, so a malformed vector file fails the test
  // instead of yielding a default value.
  static std::uint64_t number(const boost::json::value& v, const char* key) {
    return v.at(key).to_number<std::uint64_t>();
  }
  static common::Bytes text(const boost::json::value& v, const char* key) {
    const auto& s = v.at(key).as_string();
    return common::Bytes(s.begin(), s.end());
  }
  // The view points into the JSON document, so it is valid only while doc_ lives and is not
  // modified.
  static std::string_view label(const boost::json::value& v, const char* key) { return v.at(key).as_string(); }
  // The sparse polynomial written as its +1 and -1 position lists.
  static lattice::Poly sparse(const boost::json::value& v) {
    // Only the listed positions are written; the others keep the value of a fresh Poly, which the
    // comparison needs to be 0.
    lattice::Poly p;
    for (const auto& i : v.at("plus").as_array()) p.coeffs[i.to_number<std::size_t>()] = 1;
    for (const auto& i : v.at("minus").as_array()) p.coeffs[i.to_number<std::size_t>()] = kQMinus1;
    return p;
  }

  // Must be declared before seed_: members are initialised in declaration order, and the
  // initialiser of seed_ reads this document.
  boost::json::value doc_ = primitives::testing::load_vectors("transcripts.json");
  lattice::Seed seed_ = [this] {
    lattice::Seed s{};
    const common::Bytes b = primitives::testing::hex_field(doc_, "seed");
    // The copy is bounded by the shorter of the two lengths. A shorter field leaves the remaining
    // seed bytes at 0, and a longer one is cut.
    std::copy_n(b.begin(), std::min(b.size(), s.size()), s.begin());
    return s;
  }();
};

TEST_F(TranscriptVectors, ScalarDerivation) {
  for (const auto& c : doc_.at("scalars").as_array()) {
    std::vector<common::Bytes> parts;
    for (const auto& p : c.at("parts").as_array()) parts.emplace_back(p.as_string().begin(), p.as_string().end());
    // The spans only view the byte strings in parts, so parts has to stay alive and unchanged
    // while they are in use.
    const std::vector<common::ByteSpan> spans(parts.begin(), parts.end());
    EXPECT_EQ(hash_to_scalar_fq(label(c, "label"), spans), number(c, "fq")) << c;
    EXPECT_EQ(hash_to_nonzero_scalar_fq(label(c, "label"), spans), number(c, "fq_star")) << c;
  }
}

TEST_F(TranscriptVectors, SeedExpansions) {
  for (const auto& c : doc_.at("sparse").as_array())
    EXPECT_EQ(expand_sparse_challenge_from_seed(seed_, number(c, "weight")), sparse(c)) << number(c, "weight");

  lattice::Poly scalar_poly;
  // Only coefficient 0 is set, so the comparison also covers the zeros in all other positions.
  scalar_poly.coeffs[0] = number(doc_, "field_scalar");
  EXPECT_EQ(expand_field_scalar_challenge_poly_from_seed(seed_), scalar_poly);

  std::vector<std::uint64_t> lanes;
  for (const auto& x : doc_.at("field_lanes").as_array()) lanes.push_back(x.to_number<std::uint64_t>());
  // The number of expected values sets the lane count. Dereferencing the result requires that
  // count to be within kMaxChallengeLanes.
  EXPECT_EQ(*expand_field_scalar_challenge_lanes_from_seed(seed_, lanes.size()), lanes);
}

TEST_F(TranscriptVectors, MurokTranscriptChallenges) {
  const auto& c = doc_.at("murok_transcript");
  MurokTranscript t(text(c, "domain"));
  t.append_message(label(c, "label"), text(c, "data"));
  const std::string_view ch = label(c, "challenge_label");
  // The transcript is read four times below under one label. Draws leave it unchanged, so the
  // order of these checks does not matter.
  std::array<std::uint8_t, 40> bytes{};
  t.challenge_bytes(ch, bytes);
  EXPECT_EQ(common::Bytes(bytes.begin(), bytes.end()), primitives::testing::hex_field(c, "bytes40"));
  EXPECT_EQ(t.challenge_scalar_fq(ch), number(c, "fq"));
  EXPECT_EQ(t.challenge_scalar_fq_star(ch), number(c, "fq_star"));
  EXPECT_EQ(t.challenge_sparse_poly(ch, 39), sparse(c.at("sparse39")));
}

TEST_F(TranscriptVectors, SafeTranscriptChallengeSequence) {
  const auto& c = doc_.at("safe_transcript");
  SafeTranscript t(text(c, "first"), text(c, "second"));
  t.append_message("label", common::as_bytes("data"));
  t.append_u64("n", 7);
  // The steps must run in file order: each challenge records its request and response, so every
  // later value depends on the earlier ones.
  for (const auto& step : c.at("challenges").as_array()) {
    const bool star = label(step, "kind") == "fq_star";
    const std::string_view l = label(step, "label");
    EXPECT_EQ(star ? t.challenge_scalar_fq_star(l) : t.challenge_scalar_fq(l), number(step, "value")) << step;
  }
  // Covers the response of the last challenge as well, which no later challenge in the list would
  // reveal.
  const Digest digest = t.transcript_digest();
  EXPECT_EQ(common::Bytes(digest.begin(), digest.end()), primitives::testing::hex_field(c, "final_digest"));
}

TEST_F(TranscriptVectors, UniformModQSampler) {
  for (const auto& c : doc_.at("uniform_mod_q").as_array()) {
    std::vector<common::Bytes> parts;
    // These parts are stored as hex rather than as text, so a vector can hold any byte value.
    for (const auto& p : c.at("parts").as_array()) parts.push_back(*common::from_hex(std::string(p.as_string())));
    const std::vector<common::ByteSpan> spans(parts.begin(), parts.end());
    // Calls the sampler directly with its own label, without the framing that the scalar
    // derivations put in front.
    EXPECT_EQ(lattice::sample_uniform_mod_q_from_blake3_xof(label(c, "label"), spans), number(c, "value")) << c;
  }
}

// challenge_scalars_ext spelled out as the plain Merlin operations it is made of.
TEST(MurokMerlinTranscript, AmplifiedScalarsFraming) {
  const std::string_view label = "ipa.amp";
  MurokMerlinTranscript t("proto");
  primitives::MerlinTranscript reference("proto");
  const std::vector<std::uint64_t> got = *t.challenge_scalars_ext(label, 3);

  // Returns the array by value. A temporary passed straight into a call lives until the full
  // expression ends, so a view of it stays valid during that call.
  auto le64 = [](std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    common::store_le64(b.data(), v);
    return b;
  };
  reference.append_message("amplification_label", common::as_bytes(label));
  // The lane count goes in before any lane, as an 8-byte little-endian message, which is what
  // append_u64 has to amount to.
  reference.append_message("amplification_lane_count", le64(3));
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 0; i < 3; ++i) {
    reference.append_message("lane_separation_tag", common::as_bytes("Murok-IPA-Amplification-Lane-v3"));
    reference.append_message("lane_id", le64(i));
    std::array<std::uint8_t, 8> c{};
    reference.challenge_bytes("amplified_field_scalar", c);
    // The hash runs outside the transcript and its result is not appended, so only the appends and
    // the draw shape the next lane.
    want.push_back(
        hash_to_nonzero_scalar_fq("merlin.amplified-field-scalar.rejection.v2", {common::as_bytes(label), le64(i), c}));
  }
  EXPECT_EQ(got, want);
  // Both transcripts end in the same state.
  std::array<std::uint8_t, 32> after{}, reference_after{};
  // Comparing one more draw exposes an extra or missing operation after the last lane, which equal
  // scalars alone would not show.
  t.challenge_bytes("next", after);
  reference.challenge_bytes("next", reference_after);
  EXPECT_EQ(after, reference_after);
}

}  // namespace
}  // namespace murok::proofs
