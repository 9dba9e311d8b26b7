#include "tarvel/cli/snapshot_commands.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/ostream.h>

#include "common/files.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/chain/chain_reader.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/batch.h"

namespace tarvel::cli {

namespace snapshot {

using namespace ops::snapshot;

namespace {

std::string hex(const hash::Hash& hash) { return common::to_hex(hash); }

// Whether any key begins with `prefix`.
common::Result<bool> has_prefix(const store::DB& db, std::string_view prefix) {
  bool found = false;
  auto scanned = db.iter_prefix(common::as_bytes(prefix), [&found](common::ByteSpan, common::ByteSpan) {
    found = true;
    return false;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return found;
}

// The reason a store is no place for a snapshot, or nullopt when it holds no chain state. Mixing a
// snapshot into older state would leave stale records beside it.
common::Result<std::optional<std::string_view>> used_store_reason(const store::DB& db) {
  auto head = db.get(common::as_bytes(dbkeys::kHeadKey));
  if (!head) return std::unexpected(head.error());
  if (*head) return "a chain head";
  for (const auto& [prefix, what] : {std::pair{dbkeys::kBlockIndexPrefix, "block index entries"},
                                     std::pair{dbkeys::kUtxoPrefix, "utxo entries"}}) {
    auto found = has_prefix(db, prefix);
    if (!found) return std::unexpected(found.error());
    if (*found) return what;
  }
  return std::nullopt;
}

// The block index entries from `best` down to and including the anchor of `height`.
common::Result<std::vector<BlockIndexEntry>> collect_entries(const store::DB& db, const hash::Hash& best) {
  const chain::ChainReader reader(db);
  std::vector<BlockIndexEntry> entries;
  hash::Hash at = best;
  std::optional<std::int64_t> anchor;
  while (true) {
    auto raw = db.get(dbkeys::block_index(at));
    if (!raw || !*raw) return common::fail("missing blockindex for {}", hex(at));
    auto record = chain::decode_bi(**raw, at);
    if (!record) return common::fail("missing blockindex for {}", hex(at));
    if (!anchor) anchor = anchor_height(std::max<std::int64_t>(record->height, 0));
    entries.push_back({at, std::move(**raw)});
    if (record->height <= *anchor) return entries;
    auto parent = reader.get_bi(record->prev);
    if (!parent || !*parent) return common::fail("missing prev blockindex during anchor walk at height {}", record->height);
    at = record->prev;
  }
}

common::Result<std::vector<UtxoRecord>> collect_utxos(const store::DB& db) {
  std::vector<UtxoRecord> records;
  auto scanned = db.iter_prefix(common::as_bytes(dbkeys::kUtxoPrefix), [&records](common::ByteSpan key, common::ByteSpan value) {
    records.push_back({common::Bytes(key.begin(), key.end()), common::Bytes(value.begin(), value.end())});
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  // The store iterates in this order already; sorting keeps the file independent of the back end.
  std::sort(records.begin(), records.end(),
            [](const UtxoRecord& a, const UtxoRecord& b) { return store::BytesLess{}(a.key, b.key); });
  return records;
}

}  // namespace

common::Result<ExportReport> export_snapshot(const store::DB& db, std::int64_t height, const std::filesystem::path& out) {
  const chain::ChainReader reader(db);
  auto head = reader.tip();
  if (!head || !*head) return common::fail("no chain head");
  const chain::BlockIndex& tip = **head;

  ExportReport report;
  report.header.height = tip.height;
  report.header.best_hash = tip.hash;
  if (height >= 0) {
    auto canonical = reader.canon_hash(height);
    if (!canonical || !*canonical) return common::fail("no canonical block at height {}", height);
    auto record = reader.get_bi(**canonical);
    if (!record || !*record) return common::fail("missing block index for checkpoint {}", height);
    // The store holds the UTXO set of the head alone: a lower block would be paired with a set that
    // is not its own.
    if (height != tip.height) {
      return common::fail("snapshot height {} is not the chain head {}: the utxo set is only known at the head", height,
                          tip.height);
    }
  }
  report.anchor = anchor_height(std::max<std::int64_t>(report.header.height, 0));

  auto entries = collect_entries(db, report.header.best_hash);
  if (!entries) return std::unexpected(entries.error());
  auto records = collect_utxos(db);
  if (!records) return std::unexpected(records.error());
  report.header.utxo_set_hash = utxo_set_hash(*records);
  report.entries = entries->size();
  report.utxos = records->size();

  auto sink = GzipFileSink::create(out);
  if (!sink) return std::unexpected(sink.error());
  auto written = write_snapshot(**sink, report.header, *entries, *records);
  if (written) written = (*sink)->close();
  if (!written) {
    sink->reset();
    std::error_code ignored;
    std::filesystem::remove(out, ignored);  // a cut snapshot is no snapshot
    return std::unexpected(written.error());
  }
  return report;
}

common::Result<ImportReport> import_snapshot(store::DB& db, ByteSource& in, const params::CheckpointTable& checkpoints,
                                             std::string_view network, bool unsafe) {
  auto used = used_store_reason(db);
  if (!used) return std::unexpected(used.error());
  if (*used) return common::fail("snapshot-import needs a fresh store: this one already holds {}", **used);

  auto header = read_header(in);
  if (!header) return std::unexpected(header.error());
  if (!unsafe) {
    const auto net = checkpoints.find(std::string(network));
    const auto entry = net == checkpoints.end() ? nullptr : [&]() -> const params::CheckpointInfo* {
      auto at = net->second.find(header->height);
      return at == net->second.end() ? nullptr : &at->second;
    }();
    if (entry == nullptr) {
      return common::fail("no compiled checkpoint for height {} on {} (use -unsafe to bypass)", header->height, network);
    }
    if (header->best_hash != entry->best_hash) {
      return common::fail("checkpoint mismatch: height {} besthash {} != {}", header->height, hex(header->best_hash),
                          hex(entry->best_hash));
    }
    if (header->utxo_set_hash != entry->utxo_set_hash) {
      return common::fail("checkpoint utxo mismatch: height {} utxo {} != {}", header->height,
                          hex(header->utxo_set_hash), hex(entry->utxo_set_hash));
    }
  }

  auto entries = read_block_index_entries(in);
  if (!entries) return std::unexpected(entries.error());
  store::Batch batch;
  for (const BlockIndexEntry& entry : *entries) {
    batch.put(dbkeys::block_index(entry.hash), entry.record);
    if (auto record = chain::decode_bi(entry.record, entry.hash)) batch.put(dbkeys::canon(record->height), entry.hash);
  }
  batch.put(common::as_bytes(dbkeys::kHeadKey), header->best_hash);

  ImportReport report{.header = *header, .entries = entries->size()};
  UtxoSetHasher hasher;
  auto read = read_utxo_records(in, [&](UtxoRecord&& record) -> common::Status {
    const common::ByteSpan prefix = common::as_bytes(dbkeys::kUtxoPrefix);
    if (record.key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), record.key.begin())) {
      return common::fail("utxo record {} key is not a utxo key", report.utxos);
    }
    hasher.add(record.key, record.value);
    batch.put(std::move(record.key), std::move(record.value));
    ++report.utxos;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (const hash::Hash computed = hasher.finish(); computed != header->utxo_set_hash) {
    return common::fail("snapshot utxo hash mismatch: height {} header utxo {} != records {}", header->height,
                        hex(header->utxo_set_hash), hex(computed));
  }
  if (auto written = db.write_batch(batch); !written) return std::unexpected(written.error());
  return report;
}

std::string checkpoint_source(std::string_view network, const Header& header, std::string_view source_name) {
  return fmt::format(
      "// Code generated by `tarvel checkpoint-embed`. DO NOT EDIT.\n"
      "// Source snapshot: {}, height {}.\n"
      "// Building this file into the program adds its entry to the compiled snapshot checkpoints.\n"
      "\n"
      "#include \"tarvel/protocol/params/chain_params.h\"\n"
      "\n"
      "namespace tarvel::params {{\n"
      "namespace {{\n"
      "\n"
      "[[maybe_unused]] const bool kRegistered = register_snapshot_checkpoint(\n"
      "    \"{}\", {},\n"
      "    \"{}\",\n"
      "    \"{}\");\n"
      "\n"
      "}}  // namespace\n"
      "}}  // namespace tarvel::params\n",
      source_name, header.height, network, header.height, hex(header.best_hash), hex(header.utxo_set_hash));
}

}  // namespace snapshot

namespace {

constexpr std::string_view kDefaultEmbedOut = "tarvel/protocol/params/checkpoints_embedded.cpp";

int stop(const CommandIo& io, const common::Error& error) {
  io.err << error.message() << '\n' << std::flush;
  return 2;
}

struct SnapshotStore {
  std::string net = "mainnet";
  std::string datadir = "./data";

  void register_with(common::FlagSet& flags) {
    flags.string_var(&net, "net", net, "mainnet");
    flags.string_var(&datadir, "datadir", datadir, "data dir");
  }

  // The single-file store of the data directory, whatever back end its node uses.
  common::Result<std::pair<store::DB, std::filesystem::path>> open(params::ChainParams& params) const {
    auto resolved = params::from_string(net, params::process_env());
    if (!resolved) return std::unexpected(resolved.error());
    params = std::move(*resolved);
    std::filesystem::path path = std::filesystem::path(datadir) / params.net / "db";
    auto db = store::open_with_backend(path, "filekv", 0, "safe");
    if (!db) return std::unexpected(db.error());
    return std::pair{std::move(*db), std::move(path)};
  }
};

}  // namespace

int cmd_snapshot_export(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("snapshot-export");
  SnapshotStore where;
  where.register_with(flags);
  std::int64_t height = -1;
  std::string out;
  flags.int64_var(&height, "height", height, "checkpoint height (default: current tip)");
  flags.string_var(&out, "out", out, "output file (default: snapshot_<height>.bin.gz)");
  if (auto status = parse_flags(flags, args, io)) return *status;

  params::ChainParams params;
  auto opened = where.open(params);
  if (!opened) return stop(io, opened.error());
  auto& [db, db_path] = *opened;
  // The default name needs the height, which is known once the head is read.
  const chain::ChainReader reader(db);
  std::int64_t named_height = height;
  if (named_height < 0) {
    auto tip = reader.tip();
    named_height = tip && *tip ? (*tip)->height : 0;
  }
  const std::filesystem::path out_path = out.empty() ? fmt::format("snapshot_{}.bin.gz", named_height) : out;
  auto report = snapshot::export_snapshot(db, height, out_path);
  if (!report) return stop(io, report.error());

  const std::string best = common::to_hex(report->header.best_hash);
  const std::string utxo = common::to_hex(report->header.utxo_set_hash);
  fmt::print(io.out,
             "✅ snapshot-export ok\n"
             "  db: {}\n"
             "  height: {}\n"
             "  besthash: {}\n"
             "  utxos: {}\n"
             "  blockindex entries: {} (down to anchor {})\n"
             "  utxo_hash: {}\n"
             "  out: {}\n"
             "\n"
             "--- checkpoint snippet (paste into params/checkpoints) ---\n"
             "  height={}\n"
             "  besthash={}\n"
             "  utxohash={}\n"
             "// C++ source (or run checkpoint-embed on the snapshot):\n"
             "[[maybe_unused]] const bool kRegistered = register_snapshot_checkpoint(\n"
             "    \"{}\", {}, \"{}\",\n"
             "    \"{}\");\n",
             db_path.string(), report->header.height, best, report->utxos, report->entries, report->anchor, utxo,
             out_path.string(), report->header.height, best, utxo, params.net, report->header.height, best, utxo);
  io.out.flush();
  return 0;
}

int cmd_snapshot_import(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("snapshot-import");
  SnapshotStore where;
  where.register_with(flags);
  std::string in;
  bool unsafe = false;
  flags.string_var(&in, "in", in, "input snapshot file (.bin.gz)");
  flags.bool_var(&unsafe, "unsafe", unsafe, "allow import without a compiled checkpoint match");
  if (auto status = parse_flags(flags, args, io)) return *status;
  if (in.empty()) return stop(io, common::Error("usage: snapshot-import -in <snapshot.bin.gz>"));

  params::ChainParams params;
  auto opened = where.open(params);
  if (!opened) return stop(io, opened.error());
  auto& [db, db_path] = *opened;
  auto source = snapshot::GzipFileSource::open(in);
  if (!source) return stop(io, source.error());
  const params::CheckpointTable checkpoints = params::build_checkpoint_table(params::compiled_snapshot_checkpoints());
  auto report = snapshot::import_snapshot(db, **source, checkpoints, params.net, unsafe);
  if (!report) return stop(io, report.error());

  fmt::print(io.out,
             "✅ snapshot-import ok\n"
             "  db: {}\n"
             "  height: {}\n"
             "  besthash: {}\n"
             "  utxo_hash: {}\n"
             "  blockindex entries: {}\n"
             "  utxos: {}\n",
             db_path.string(), report->header.height, common::to_hex(report->header.best_hash),
             common::to_hex(report->header.utxo_set_hash), report->entries, report->utxos);
  io.out.flush();
  fmt::print(io.err,
             "warning: a snapshot carries no Murok-native output or key-image sets: this store cannot check rings or "
             "key images below height {}\n",
             report->header.height);
  io.err.flush();
  return 0;
}

int cmd_checkpoint_embed(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("checkpoint-embed");
  std::string net = "mainnet";
  std::string in;
  std::string out(kDefaultEmbedOut);
  flags.string_var(&net, "net", net, "mainnet");
  flags.string_var(&in, "in", in, "input snapshot file (.bin.gz)");
  flags.string_var(&out, "out", out, "output C++ source file (built into the program's compiled checkpoints)");
  if (auto status = parse_flags(flags, args, io)) return *status;
  if (common::trim_space(in).empty()) {
    return stop(io, common::Error(fmt::format("usage: checkpoint-embed -in <snapshot.bin.gz> [-out {}]", kDefaultEmbedOut)));
  }

  // The compiled table is keyed by the parameters' network, whatever -net says.
  auto params = params::active(params::process_env());
  if (!params) return stop(io, params.error());
  auto source = snapshot::GzipFileSource::open(in);
  if (!source) return stop(io, source.error());
  auto header = snapshot::read_header(**source);
  if (!header) return stop(io, header.error());

  const std::filesystem::path out_path(out);
  if (out_path.has_parent_path()) {
    if (auto made = common::make_directories(out_path.parent_path(), 0755); !made) return stop(io, made.error());
  }
  const std::string text =
      snapshot::checkpoint_source(params->net, *header, std::filesystem::path(in).filename().string());
  if (auto written = common::write_file_atomic(out_path, common::as_bytes(text), 0644); !written) {
    return stop(io, written.error());
  }
  fmt::print(io.out,
             "✅ checkpoint-embed ok\n"
             "  net: {}\n"
             "  height: {}\n"
             "  besthash: {}\n"
             "  utxohash: {}\n"
             "  out: {}\n",
             params->net, header->height, common::to_hex(header->best_hash), common::to_hex(header->utxo_set_hash),
             out_path.string());
  io.out.flush();
  return 0;
}

}  // namespace tarvel::cli
