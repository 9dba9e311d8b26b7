/*
 * Exercises the entry list scanner with bytes made by the writer and then, where needed, damaged
 * by hand. Valid lists are scanned in both modes to show that `keep` changes what is returned and
 * not what is accepted. The error table pairs each malformed input with the message expected from
 * the first check it fails.
 */
#include "tarvel/protocol/wire/hybrid.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {
namespace {

using common::ByteWriter;
using common::Bytes;

// The writer does not validate, so this also serves to build lists with a wrong count, order or
// flags.
Bytes encode(const std::vector<HybridEntry>& entries) {
  ByteWriter w;
  write_hybrid(w, entries);
  return w.take();
}

// With the defaults an entry takes 8 bytes: 3 for scheme and flags, 3 for the key with its length,
// 2 for the signature with its length. The truncations below depend on this size.
HybridEntry entry(std::uint16_t scheme, std::uint8_t flags = 0, Bytes key = {1, 2}, Bytes sig = {3}) {
  return HybridEntry{scheme, flags, std::move(key), std::move(sig)};
}

TEST(ScanHybrid, KeepsEntriesOnlyWhenAsked) {
  // Two and four entries, keys and signatures at their size limits, flags 0 and 1.
  const std::vector<HybridEntry> lists[] = {
      {entry(1), entry(258, 1, Bytes(4096, 7), Bytes(8192, 8))},
      {entry(1), entry(2, 1), entry(48, 0, {}, {}), entry(0xFFFF)},
  };
  for (const std::vector<HybridEntry>& entries : lists) {
    const Bytes bytes = encode(entries);
    auto kept = scan_hybrid(bytes, true);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, entries);
    auto examined = scan_hybrid(bytes, false);
    ASSERT_TRUE(examined);
    EXPECT_TRUE(examined->empty());
  }
}

TEST(ScanHybrid, Errors) {
  Bytes trailing = encode({entry(1), entry(2)});
  trailing.push_back(0);
  Bytes short_entry = encode({entry(1), entry(2)});
  short_entry.resize(short_entry.size() - 6);  // two bytes of the second entry remain
  // The second entry's last 6 bytes are the empty signature's length and five key bytes, so 5 of
  // the 10 declared key bytes remain.
  Bytes short_key = encode({entry(1), entry(2, 0, Bytes(10, 1), {})});
  short_key.resize(short_key.size() - 6);
  // Nine of the ten declared signature bytes remain.
  Bytes short_sig = encode({entry(1), entry(2, 0, {}, Bytes(10, 1))});
  short_sig.pop_back();
  struct Case { std::string name; Bytes bytes; std::string error; };
  // The oversized key and signature are present in full, so those rows fail on the limit and not
  // on missing bytes. Equal ids are tested apart from descending ones because the order must be
  // strict.
  const Case cases[] = {
      {"empty", {}, "short hybrid"},
      {"count_unreadable", {0xFD, 0x01}, "short varint"},
      {"one_entry", encode({entry(1)}), "too few hybrid entries"},
      {"five_entries", encode({entry(1), entry(2), entry(3), entry(4), entry(5)}), "too many hybrid entries"},
      {"same_scheme", encode({entry(258), entry(258)}), "non-canonical hybrid scheme order"},
      {"descending", encode({entry(5), entry(4)}), "non-canonical hybrid scheme order"},
      {"flags_two", encode({entry(1, 2), entry(2)}), "invalid hybrid flags"},
      {"pubkey_4097", encode({entry(1, 0, Bytes(4097, 1)), entry(2)}), "hybrid pubkey too large"},
      {"sig_8193", encode({entry(1, 0, {}, Bytes(8193, 1)), entry(2)}), "hybrid sig too large"},
      {"short_entry", short_entry, "short hybrid entry"},
      {"short_pubkey", short_key, "short hybrid pubkey"},
      {"short_sig", short_sig, "short hybrid sig"},
      {"trailing", trailing, "trailing hybrid bytes"},
  };
  for (const Case& c : cases) {
    auto scanned = scan_hybrid(c.bytes, false);
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::wire
