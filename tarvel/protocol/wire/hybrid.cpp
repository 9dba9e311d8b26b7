/*
 * Validates and writes a counted list of entries, each holding a scheme id, flags, a key and a
 * signature. scan_hybrid walks the bytes once with a single reader and stops at the first failure,
 * running the same checks whether or not entries are kept. write_hybrid produces the same layout
 * but does not check count, order, flags or sizes, so its output can be a list that scan_hybrid
 * refuses.
 */
#include "tarvel/protocol/wire/hybrid.h"

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {

using common::Error;

namespace {

// read_var_span takes both errors by reference before it is known whether either is needed, so one
// shared set serves every field.
struct HybridErrors {
  Error pubkey_too_large{"hybrid pubkey too large"};
  Error short_pubkey{"short hybrid pubkey"};
  Error sig_too_large{"hybrid sig too large"};
  Error short_sig{"short hybrid sig"};
};

const HybridErrors& errors() {
  static const HybridErrors instance;
  return instance;
}

}  // namespace

common::Result<std::vector<HybridEntry>> scan_hybrid(common::ByteSpan bytes, bool keep) {
  if (bytes.empty()) return common::fail("short hybrid");
  common::ByteReader in(bytes);
  auto count = read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  if (*count < kMinHybridEntries) return common::fail("too few hybrid entries");
  if (*count > kMaxHybridEntries) return common::fail("too many hybrid entries");

  const HybridErrors& e = errors();
  std::vector<HybridEntry> entries;
  // The count is at most 4 by now, so the input cannot force a large reservation.
  if (keep) entries.reserve(std::size_t(*count));
  std::uint16_t previous_scheme = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Two bytes of scheme id and one of flags; this check is what allows the unchecked
    // dereferences below.
    if (in.remaining() < 3) return common::fail("short hybrid entry");
    const std::uint16_t scheme = *in.u16le();
    // The first entry is exempt because `previous_scheme` starts at 0, which would otherwise rule
    // out scheme id 0.
    if (i > 0 && scheme <= previous_scheme) return common::fail("non-canonical hybrid scheme order");
    previous_scheme = scheme;
    const std::uint8_t flags = *in.u8();
    if (flags > 1) return common::fail("invalid hybrid flags");
    auto pub_key = read_var_span(in, kMaxHybridPubKeyBytes, e.pubkey_too_large, e.short_pubkey);
    if (!pub_key) return std::unexpected(pub_key.error());
    auto sig = read_var_span(in, kMaxHybridSigBytes, e.sig_too_large, e.short_sig);
    if (!sig) return std::unexpected(sig.error());
    if (keep) {
      entries.push_back(HybridEntry{scheme, flags, common::Bytes(pub_key->begin(), pub_key->end()),
                                    common::Bytes(sig->begin(), sig->end())});
    }
  }
  if (!in.empty()) return common::fail("trailing hybrid bytes");
  return entries;
}

void write_hybrid(common::ByteWriter& out, const std::vector<HybridEntry>& entries) {
  write_compact_size(out, entries.size());
  for (const HybridEntry& entry : entries) {
    out.u16le(entry.scheme_id).u8(entry.flags);
    write_var_bytes(out, entry.pub_key);
    write_var_bytes(out, entry.sig);
  }
}

}  // namespace tarvel::wire
