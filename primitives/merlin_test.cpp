/*
 * Checks the transcript and the sponge under it mostly by comparing outputs: equal histories must
 * give equal bytes, and histories that differ anywhere must give different ones. One fixed
 * expected value pins the exact framing, which comparisons alone could not do. Most tests build a
 * transcript, append to it and draw through a helper that works on a copy, so a drawn challenge
 * leaves the test's own transcript where it was. The last test drives the sponge directly,
 * covering keying and operations split over several calls.
 */
#include "primitives/merlin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/hex.h"

namespace primitives {
namespace {

using common::as_bytes;

// Taking the transcript by value forks it, so the draw is absorbed only by the copy and the caller
// can go on appending or drawing from the earlier state.
common::Bytes challenge(MerlinTranscript transcript, std::size_t size = 32, std::string_view label = "challenge") {
  common::Bytes out(size);
  transcript.challenge_bytes(label, out);
  return out;
}

TEST(Merlin, PublishedCheck) {
  MerlinTranscript transcript("test protocol");
  transcript.append_message("some label", as_bytes("some data"));
  EXPECT_EQ(common::to_hex(challenge(transcript)),
            "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

// Every change to what a transcript binds (labels, contents, framing, order, lengths, earlier
// challenges) must change the challenge; identical histories must give identical challenges.
TEST(Merlin, ChallengeBindsEveryInput) {
  const common::Bytes long_message(500, 0x42);
  common::Bytes long_tweaked = long_message;
  // Flips the lowest bit of the final byte, 0x42 to 0x43. At 500 bytes the message spans several
  // 166-byte STROBE-128 blocks, so the change arrives only after earlier blocks were permuted.
  long_tweaked.back() ^= 1;
  // A transcript `protocol` holding one message.
  auto single = [](std::string_view protocol, std::string_view label, std::string_view message) {
    MerlinTranscript t(protocol);
    t.append_message(label, as_bytes(message));
    return t;
  };
  auto base = [&] { return single("proto", "a", "abc"); };
  const std::map<std::string, std::function<common::Bytes()>> variants = {
      {"base", [&] { return challenge(base()); }},
      {"other protocol", [&] { return challenge(single("proto2", "a", "abc")); }},
      {"other message label", [&] { return challenge(single("proto", "b", "abc")); }},
      {"other message", [&] { return challenge(single("proto", "a", "abd")); }},
      {"label moved into message", [&] { return challenge(single("proto", "", "aabc")); }},
      {"message split in two", [&] {
         MerlinTranscript t = single("proto", "a", "ab");
         // The message bytes still join up to "abc" under the same label, so only the framing of
         // each append tells this apart from the base.
         t.append_message("a", as_bytes("c"));
         return challenge(t);
       }},
      {"other challenge label", [&] { return challenge(base(), 32, "challenge2"); }},
      {"longer challenge, first 32 bytes", [&] {
         const common::Bytes longer = challenge(base(), 64);
         return common::Bytes(longer.begin(), longer.begin() + 32);
       }},
      {"second challenge", [&] {
         MerlinTranscript t = base();
         common::Bytes first(32);
         // Uses the helper's default label and size, so the later draw differs from the base only
         // because this first one became part of the history.
         t.challenge_bytes("challenge", first);
         return challenge(t);
       }},
      {"long message", [&] {
         MerlinTranscript t = base();
         t.append_message("long", long_message);
         return challenge(t);
       }},
      {"long message, last byte changed", [&] {
         MerlinTranscript t = base();
         t.append_message("long", long_tweaked);
         return challenge(t);
       }},
  };
  std::map<common::Bytes, std::string> seen;
  for (const auto& [name, draw] : variants) {
    const common::Bytes got = draw();
    ASSERT_EQ(got.size(), 32u) << name;
    // Each call rebuilds its transcript from the start, so this compares two independent runs.
    EXPECT_EQ(draw(), got) << name << " is not deterministic";
    // On a duplicate, emplace keeps the earlier entry and returns it, which lets the failure
    // message name both variants.
    const auto [it, fresh] = seen.emplace(got, name);
    EXPECT_TRUE(fresh) << name << " collides with " << it->second;
  }
}

TEST(Merlin, CloneAndU64Framing) {
  MerlinTranscript transcript("proto");
  transcript.append_u64("n", 0x0102030405060708ull);
  MerlinTranscript as_bytes_transcript("proto");
  const std::uint8_t le[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  as_bytes_transcript.append_message("n", le);
  EXPECT_EQ(challenge(transcript), challenge(as_bytes_transcript));

  // A clone continues exactly like the original, and then independently of it.
  MerlinTranscript clone = transcript;
  common::Bytes a(100), b(100);
  transcript.challenge_bytes("x", a);
  clone.challenge_bytes("x", b);
  EXPECT_EQ(a, b);
  clone.append_message("extra", as_bytes("data"));
  EXPECT_NE(challenge(transcript), challenge(clone));
}

// Challenges of every size up to past two permutation blocks are distinct streams: a longer
// challenge does not extend a shorter one (the length is bound).
TEST(Merlin, ChallengeLengths) {
  // Keep these ascending: the prefix comparison below reads as many bytes from the new output as
  // each earlier one holds. 165, 166 and 167 straddle the 166-byte block, and 400 passes two
  // blocks (332).
  const std::size_t sizes[] = {1, 8, 165, 166, 167, 400};
  std::vector<common::Bytes> outputs;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const common::Bytes out = challenge(MerlinTranscript("proto"), size);
    EXPECT_NE(out, common::Bytes(size, 0));
    for (const common::Bytes& shorter : outputs) {
      EXPECT_FALSE(std::equal(shorter.begin(), shorter.end(), out.begin()));
    }
    outputs.push_back(out);
  }
}

TEST(Strobe, KeyChangesLaterOutputAndContinuationsJoin) {
  auto prf = [](Strobe128 s) {
    common::Bytes out(32);
    s.prf(out, false);
    return out;
  };
  Strobe128 plain("p");
  Strobe128 keyed("p");
  keyed.key(as_bytes("secret"), false);
  EXPECT_NE(prf(plain), prf(keyed));

  // One operation split over several calls equals the same operation in one call.
  Strobe128 whole("p"), split("p");
  const common::Bytes data(300, 7);
  whole.ad(data, false);
  split.ad(common::ByteSpan(data).first(100), false);
  // Passing true continues the open operation, so 100 + 200 bytes count as one 300-byte input;
  // false would start a second operation with its own framing.
  split.ad(common::ByteSpan(data).subspan(100), true);
  EXPECT_EQ(prf(whole), prf(split));
}

}  // namespace
}  // namespace primitives
