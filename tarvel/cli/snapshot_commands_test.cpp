/*
 * Checks the snapshot commands by running the program on throwaway data directories and comparing
 * exit status, printed text and stored records. Tests that need a chain write one straight into a
 * store and close it before running a command, because the commands take the store's writer lock.
 * Tests of import mostly start from the snapshot format's fixture, damaged in one way per case and
 * gzipped. Where a test needs its own checkpoint table or a snapshot built in memory, it calls
 * import_snapshot directly instead of going through the command line.
 */
#include "tarvel/cli/snapshot_commands.h"

#include <map>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "common/testdata_dir_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using StoreDump = std::map<common::Bytes, common::Bytes>;

// Gives each height its own repeatable hash: the first eight bytes are the height in little-endian
// order, the rest stay 0x5A. Height 5000 (0x1388) starts 88 13, then six zero bytes, then the
// filler. A record's prev can therefore be computed without looking up the block below.
hash::Hash block_hash(std::int64_t height) {
  hash::Hash hash;
  hash.fill(0x5A);
  common::store_le64(hash.data(), static_cast<std::uint64_t>(height));
  return hash;
}

// The commands append the same two directories to -datadir, so a fixture written anywhere else
// would not be found.
fs::path store_dir(const fs::path& datadir) { return datadir / "mainnet" / "db"; }

// A chain of heights 0..head written straight into the store of `datadir`: block index records,
// canonical keys, the head and `utxos` UTXO records. No block is mined or stored.
void write_fixture_store(const fs::path& datadir, std::int64_t head, int utxos, std::string_view backend = "filekv") {
  // A failed ASSERT in a void helper returns from the helper alone, so the calling test still runs
  // on after it.
  auto db = store::open_with_backend(store_dir(datadir), backend, 0, "safe");
  ASSERT_TRUE(db) << db.error().message();
  store::Batch batch;
  for (std::int64_t height = 0; height <= head; ++height) {
    // The records link down to height 0, whose prev is all zero, so an export walking back from
    // the head finds each parent it needs.
    chain::BlockIndex record{.hash = block_hash(height),
                             .prev = height == 0 ? hash::Hash{} : block_hash(height - 1),
                             .height = height,
                             .bits = 0x1D00FFFF,
                             .time = 1700000000u + static_cast<std::uint32_t>(height)};
    // Work is stored big-endian and only the eight bytes from offset 24 are set. Height h gets h +
    // 1, so each block adds one unit and height 0 already counts as 1.
    common::store_be64(record.cum_work.data() + 24, static_cast<std::uint64_t>(height + 1));
    batch.put(dbkeys::block_index(record.hash), chain::encode_bi(record));
    batch.put(dbkeys::canon(height), record.hash);
  }
  batch.put(common::as_bytes(dbkeys::kHeadKey), block_hash(head));
  for (int i = 0; i < utxos; ++i) {
    hash::Hash txid;
    // Each record needs its own fill byte, or a later one would share a txid with an earlier one.
    // Three records get 0x90, 0x8F and 0x8E.
    txid.fill(static_cast<std::uint8_t>(0x90 - i));  // written in descending order
    const common::Bytes value{static_cast<std::uint8_t>(i), 0xEE};
    batch.put(dbkeys::utxo(txid, static_cast<std::uint32_t>(i)), value);
  }
  ASSERT_TRUE(db->write_batch(batch));
  // The writer lock has to be released here, or the command run next on this store could not take
  // it.
  ASSERT_TRUE(db->close());
}

// Reads the records under "b2:" into a sorted map, so two stores can be compared with ==. A
// directory that does not exist gives an empty map, just like a store without such records, so a
// refusal passes whether it comes before or after the store is created. The checks are EXPECTs
// because ASSERT needs a function returning void.
StoreDump dump_store(const fs::path& datadir) {
  StoreDump dump;
  if (!fs::exists(store_dir(datadir))) return dump;
  auto db = store::open_read_only_with_backend(store_dir(datadir), "filekv", 0);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return dump;
  EXPECT_TRUE(db->iter_prefix(common::as_bytes("b2:"), [&dump](common::ByteSpan key, common::ByteSpan value) {
    // Key and value are copied out of their spans because the map outlives both the iteration and
    // the store.
    dump.emplace(common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end()));
    return true;
  }));
  return dump;
}

std::string arg(const fs::path& path) { return path.string(); }

// Writes a gzip file holding `bytes`.
void write_gzip(const fs::path& path, common::ByteSpan bytes) {
  auto sink = ops::snapshot::GzipFileSink::create(path);
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->write(bytes));
  // Closing is checked as well as writing, since a gzip stream is complete only once its trailer
  // is written.
  ASSERT_TRUE((*sink)->close());
}

// Several tests depend on its contents: height 4100, a best hash of 32 bytes of 0x04, five block
// index entries reaching down to 4096, and two UTXO records. A regenerated fixture with other
// contents needs their expected values changed too.
common::Bytes fixture_bytes() {
  // The snapshot format's own fixture, beside the format.
  const std::string text =
      testing::read_all(fs::path(TESTDATA_DIR) / ".." / ".." / "node" / "testdata" / "snapshot_4100.bin");
  return common::Bytes(text.begin(), text.end());
}

TEST(SnapshotCommands, ExportThenImportCarriesHeadIndexAndUtxoSet) {
  common::testing::TempDir dir;
  write_fixture_store(dir.path() / "a", 5000, 3);
  const fs::path file = dir.path() / "snap.bin.gz";
  const auto exported = run_program({"snapshot-export", "-datadir", arg(dir.path() / "a"), "-out", arg(file)});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("✅ snapshot-export ok\n"), std::string::npos);
  // These lines are searched for as one string, so their order and adjacency are checked along
  // with their values. The count is inclusive at both ends: 5000 - 4096 + 1 = 905.
  EXPECT_NE(exported.out.find("  height: 5000\n  besthash: " + common::to_hex(block_hash(5000)) + "\n  utxos: 3\n"
                              "  blockindex entries: 905 (down to anchor 4096)\n"),
            std::string::npos)
      << exported.out;
  EXPECT_NE(exported.out.find("  out: " + file.string() + "\n"), std::string::npos);

  // The import needs -unsafe because the made-up hash of height 5000 cannot match a compiled
  // checkpoint.
  const auto imported = run_program({"snapshot-import", "-datadir", arg(dir.path() / "b"), "-in", arg(file), "-unsafe"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("  height: 5000\n"), std::string::npos);
  EXPECT_NE(imported.out.find("  blockindex entries: 905\n  utxos: 3\n"), std::string::npos) << imported.out;
  EXPECT_NE(imported.err.find("warning: a snapshot carries no Murok-native output or key-image sets"), std::string::npos);

  // Every imported record is the exported store's own: 905 index records with their canonical
  // keys, the head and the three UTXO records.
  const StoreDump source = dump_store(dir.path() / "a");
  const StoreDump target = dump_store(dir.path() / "b");
  EXPECT_EQ(target.size(), 905u * 2 + 1 + 3);
  // The loop runs over the target because the source holds more: its index and canonical records
  // go down to height 0, while the import stops at the anchor. The size check above catches
  // records that were lost, and this loop catches wrong or added ones.
  for (const auto& [key, value] : target) {
    ASSERT_TRUE(source.contains(key)) << common::to_hex(key);
    EXPECT_EQ(source.at(key), value) << common::to_hex(key);
  }
  // The anchor itself is carried and the height just below it is not.
  EXPECT_TRUE(target.contains(dbkeys::canon(4096)));
  EXPECT_FALSE(target.contains(dbkeys::canon(4095)));
}

TEST(SnapshotCommands, ExportReachesDownToTheAnchor) {
  struct Case {
    std::int64_t head;
    std::string entries_line;
  };
  // The heads cover a chain past the anchor, one standing exactly on it, and one too short to
  // reach 4096, which goes down to height 0 and so gives 100 - 0 + 1 = 101 entries.
  const Case cases[] = {
      {5000, "  blockindex entries: 905 (down to anchor 4096)\n"},
      {4096, "  blockindex entries: 1 (down to anchor 4096)\n"},
      {100, "  blockindex entries: 101 (down to anchor 0)\n"},
  };
  for (const Case& c : cases) {
    common::testing::TempDir dir;
    write_fixture_store(dir.path(), c.head, 0);
    const auto run = run_program({"snapshot-export", "-datadir", arg(dir.path()), "-out", arg(dir.path() / "s.gz")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.entries_line), std::string::npos) << run.out;
    // An empty UTXO set hashes to SHA-256 of nothing.
    EXPECT_NE(run.out.find("  utxo_hash: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"),
              std::string::npos);
  }
}

TEST(SnapshotCommands, ExportRefusals) {
  common::testing::TempDir dir;
  // With the head at 5, height 7 has no block at all, while height 3 has a canonical block but is
  // not the head. The two refusals therefore come from different checks.
  write_fixture_store(dir.path() / "filekv", 5, 1);
  write_fixture_store(dir.path() / "lsm", 5, 1, "lsm");
  struct Case {
    fs::path datadir;
    std::vector<std::string> extra;
    std::string error;
  };
  const Case cases[] = {
      // The node's own store uses the LSM back end: the single-file store beside it is empty.
      {dir.path() / "lsm", {}, "no chain head\n"},
      {dir.path() / "empty", {}, "no chain head\n"},
      {dir.path() / "filekv", {"-height", "7"}, "no canonical block at height 7\n"},
      // The store knows the UTXO set of its head alone.
      {dir.path() / "filekv", {"-height", "3"}, "snapshot height 3 is not the chain head 5: the utxo set is only known "
                                                "at the head\n"},
  };
  for (const Case& c : cases) {
    // The cases share one output path. Each checks that nothing is left there, so a leftover from
    // one case cannot pass unnoticed into the next.
    const fs::path out = dir.path() / "out.gz";
    std::vector<std::string> args{"snapshot-export", "-datadir", arg(c.datadir), "-out", arg(out)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto run = run_program(args);
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out)) << c.error;
  }
  // Naming the head's own height is accepted, which shows that the refusals above are about the
  // value and not about using -height.
  const auto at_head = run_program({"snapshot-export", "-datadir", arg(dir.path() / "filekv"), "-height", "5", "-out",
                                    arg(dir.path() / "head.gz")});
  EXPECT_EQ(at_head.status, 0) << at_head.err;
}

TEST(SnapshotCommands, ImportRefusalsLeaveTheStoreUnchanged) {
  common::testing::TempDir dir;
  const common::Bytes good = fixture_bytes();
  // The header takes 77 bytes: the 5-byte magic, the 8-byte height, the best hash and the UTXO set
  // hash. The entry count follows it.
  const std::size_t header_size = 5 + 8 + 32 + 32;

  // The fixture with one UTXO value altered and the header left as it was.
  common::Bytes altered = good;
  // Flipping one bit keeps all lengths valid, so the file still parses to its end and only the
  // UTXO set hash can reveal the change.
  altered.back() ^= 0x01;
  // A count of 2^64-1 entries over a few bytes.
  common::Bytes huge(good.begin(), good.begin() + header_size);
  huge.insert(huge.end(), 9, 0xFF);
  // The 64 bytes behind the count are fewer than one 80-byte index record. The expected result is
  // a plain end of input, so a reader must not reserve memory for the claimed count first.
  huge.insert(huge.end(), 64, 0x00);
  // Sixty bytes past the header hold the count but no complete 80-byte record, which is why the
  // error names entry 0.
  const common::Bytes cut(good.begin(), good.begin() + header_size + 60);

  struct Case {
    std::string name;
    common::Bytes bytes;
    std::vector<std::string> extra;
    std::string error;
  };
  // The damaged files are imported with -unsafe so that the missing checkpoint does not refuse
  // them first. The altered case also shows that -unsafe does not switch off the UTXO set hash
  // check. Its expected text stops before the recomputed hash.
  const Case cases[] = {
      {"altered", altered, {"-unsafe"},
       "snapshot utxo hash mismatch: height 4100 header utxo "
       "071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167 != records "},
      {"cut", cut, {"-unsafe"}, "read blockindex entry 0: unexpected EOF\n"},
      {"huge", huge, {"-unsafe"}, "unexpected EOF\n"},
      {"no checkpoint", good, {}, "no compiled checkpoint for height 4100 on mainnet (use -unsafe to bypass)\n"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / (c.name + ".gz");
    write_gzip(file, c.bytes);
    // Each case gets its own data directory, so what one import leaves behind cannot influence
    // another.
    const fs::path datadir = dir.path() / c.name;
    std::vector<std::string> args{"snapshot-import", "-datadir", arg(datadir), "-in", arg(file)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto run = run_program(args);
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    EXPECT_TRUE(dump_store(datadir).empty()) << c.name;
  }

  // A store that holds a chain already is refused whole.
  const fs::path used = dir.path() / "used";
  write_fixture_store(used, 3, 1);
  const StoreDump before = dump_store(used);
  write_gzip(dir.path() / "good.gz", good);
  // The file is valid and -unsafe is given, so the existing chain head is the only reason left to
  // refuse.
  const auto run = run_program({"snapshot-import", "-datadir", arg(used), "-in", arg(dir.path() / "good.gz"), "-unsafe"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "snapshot-import needs a fresh store: this one already holds a chain head\n");
  EXPECT_EQ(dump_store(used), before);

  // The same file and flag succeed on an empty store, so the refusals above are not caused by the
  // fixture itself.
  const auto fresh = run_program({"snapshot-import", "-datadir", arg(dir.path() / "fresh"), "-in",
                                  arg(dir.path() / "good.gz"), "-unsafe"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  // A non-gzip file is no snapshot.
  const fs::path plain = dir.path() / "plain.bin";
  { std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size())); }
  // The content is a valid snapshot without its gzip wrapping. The error mentions the magic
  // because that is the first thing read through the decompressor.
  const auto not_gzip = run_program({"snapshot-import", "-datadir", arg(dir.path() / "plain"), "-in", arg(plain), "-unsafe"});
  EXPECT_EQ(not_gzip.status, 2);
  EXPECT_EQ(not_gzip.err, "read snapshot magic: gzip: invalid header\n");

  const fs::path none = dir.path() / "none.gz";
  const auto missing = run_program({"snapshot-import", "-datadir", arg(dir.path() / "missing"), "-in", arg(none)});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "open " + none.string() + ": no such file or directory\n");
  const auto no_input = run_program({"snapshot-import", "-datadir", arg(dir.path() / "missing")});
  EXPECT_EQ(no_input.status, 2);
  EXPECT_EQ(no_input.err, "usage: snapshot-import -in <snapshot.bin.gz>\n");
}

// Calls import_snapshot directly, because the command offers no way to pass in a checkpoint table.
// Each refused case changes one of the two hashes and keeps the other right, so both comparisons
// are exercised separately.
TEST(SnapshotCommands, ImportChecksTheCompiledCheckpoint) {
  const common::Bytes good = fixture_bytes();
  hash::Hash best;
  best.fill(0x04);
  const hash::Hash utxo = [] {
    hash::Hash out{};
    EXPECT_TRUE(common::from_hex_into("071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167", out));
    return out;
  }();
  hash::Hash other;
  other.fill(0x33);
  struct Case {
    params::CheckpointInfo info;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{best, utxo}, ""},
      {{other, utxo}, "checkpoint mismatch: height 4100 besthash " + common::to_hex(best) + " != " + common::to_hex(other)},
      {{best, other}, "checkpoint utxo mismatch: height 4100 utxo " + common::to_hex(utxo) + " != " + common::to_hex(other)},
  };
  for (const Case& c : cases) {
    // A new store is needed per case, since the accepted import leaves a chain head and a used
    // store is refused.
    common::testing::TempDir dir;
    auto db = store::open_with_backend(dir.path(), "filekv", 0, "safe");
    ASSERT_TRUE(db);
    params::CheckpointTable table;
    table["mainnet"][4100] = c.info;
    ops::snapshot::MemorySource in(good);
    auto imported = snapshot::import_snapshot(*db, in, table, "mainnet", false);
    if (c.error.empty()) {
      ASSERT_TRUE(imported) << imported.error().message();
      EXPECT_EQ(imported->entries, 5u);
      EXPECT_EQ(imported->utxos, 2u);
      // The records were stored under their keys, and the canonical keys from the 80-byte records.
      EXPECT_TRUE(db->get(dbkeys::canon(4096)).value().has_value());
      EXPECT_EQ(db->get(common::as_bytes(dbkeys::kHeadKey)).value(), common::Bytes(best.begin(), best.end()));
    } else {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().message(), c.error);
    }
  }
}

TEST(SnapshotCommands, ImportRefusesKeysOutsideTheUtxoSet) {
  // A record under another family would overwrite chain state the snapshot does not describe.
  const std::vector<ops::snapshot::UtxoRecord> records{
      {common::Bytes{'b', '2', ':', 'm', 'e', 't', 'a', ':', 'x'}, {1}}};
  // The hash is computed from the bad record itself, so the UTXO set hash check passes and the
  // refusal has to come from the key check.
  const ops::snapshot::Header header{0, block_hash(0), ops::snapshot::utxo_set_hash(records)};
  ops::snapshot::MemorySink sink;
  ASSERT_TRUE(ops::snapshot::write_snapshot(sink, header, {}, records));
  common::testing::TempDir dir;
  auto db = store::open_with_backend(dir.path(), "filekv", 0, "safe");
  ASSERT_TRUE(db);
  ops::snapshot::MemorySource in(sink.data);
  // With an empty checkpoint table, unsafe must be true or the import would be refused before it
  // reached the record's key.
  auto imported = snapshot::import_snapshot(*db, in, {}, "mainnet", true);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "utxo record 0 key is not a utxo key");
}

TEST(CheckpointEmbed, WritesTheSourceOfTheHeaderEvenWhenTheBodyIsCut) {
  common::testing::TempDir dir;
  const common::Bytes good = fixture_bytes();
  // Keeps the 77 header bytes and three more, so the command succeeds only if it stops reading
  // after the header.
  write_gzip(dir.path() / "cut.bin.gz", common::ByteSpan(good).first(5 + 8 + 32 + 32 + 3));
  // The "gen" directory does not exist yet, so the command has to create it.
  const fs::path out = dir.path() / "gen" / "checkpoints_embedded_test.cpp";
  const auto run = run_program({"checkpoint-embed", "-in", arg(dir.path() / "cut.bin.gz"), "-out", arg(out)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "✅ checkpoint-embed ok\n"
            "  net: mainnet\n"
            "  height: 4100\n"
            "  besthash: 0404040404040404040404040404040404040404040404040404040404040404\n"
            "  utxohash: 071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167\n"
            "  out: " + out.string() + "\n");
  const std::string source = testing::read_all(out);
  // The comment names the snapshot by file name alone, so the generated source does not depend on
  // the directory it was read from.
  EXPECT_NE(source.find("// Source snapshot: cut.bin.gz, height 4100.\n"), std::string::npos);
  EXPECT_NE(source.find("register_snapshot_checkpoint(\n    \"mainnet\", 4100,\n"
                        "    \"0404040404040404040404040404040404040404040404040404040404040404\",\n"
                        "    \"071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167\");\n"),
            std::string::npos)
      << source;

  // An input of spaces alone counts as missing and gives the usage line, not an error about
  // opening a file.
  const auto blank = run_program({"checkpoint-embed", "-in", "  "});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "usage: checkpoint-embed -in <snapshot.bin.gz> [-out tarvel/protocol/params/checkpoints_embedded.cpp]\n");
  // Five bytes are enough for a whole magic, so the failure is a wrong value and not an early end
  // of input.
  write_gzip(dir.path() / "magic.gz", common::as_bytes("SNAP2"));
  const auto magic = run_program({"checkpoint-embed", "-in", arg(dir.path() / "magic.gz"), "-out", arg(out)});
  EXPECT_EQ(magic.status, 2);
  EXPECT_EQ(magic.err, "bad snapshot magic\n");
}

}  // namespace
}  // namespace tarvel::cli
