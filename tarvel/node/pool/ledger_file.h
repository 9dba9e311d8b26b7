#pragma once
// The ledger file: the JSON form of pool::Config, indented by two spaces with one newline at the
// end, fields in record order, and written only whole (a temporary file beside it, synced, renamed
// over it, the directory synced) with mode 0600 in a directory made with mode 0700, since it holds
// the admin and worker tokens.
//
// Every change is load, change, save. Two writers of one ledger (the node's miner after each block,
// the pool commands) would lose each other's changes, so update() holds the ledger's lock file
// "<path>.lock", with an exclusive OS lock, from before the load until after the save.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "tarvel/node/pool/ledger.h"

namespace tarvel::pool {

// Where the ledger lives: the pool option trimmed when it is not blank; otherwise pool/pool-config.json
// under `datadir` (relative to the current directory when `datadir` is empty); the joined path is
// cleaned.
std::filesystem::path ledger_path(std::string_view datadir, std::string_view pool_config);

// The file's JSON reader: keys matched as the file's earlier writers expect (exactly or without
// regard to case), unknown keys ignored, null or absent lists empty. Nothing is normalised or
// validated. Errors: the JSON reader's texts (common/json_reader.h).
common::Result<Config> decode_ledger(std::string_view text);

// The file's text. Errors: those of the JSON writer.
common::Result<std::string> encode_ledger(const Config& config);

// Reads, decodes, normalises and validates the ledger. Errors pass through unwrapped: the file's
// ("open <path>: no such file or directory", test with common::kNotExistError), decode_ledger's,
// validate()'s.
common::Result<Config> load(const std::filesystem::path& path, const common::Clock& clock = common::real_clock());

// Normalises `config` in place and validates it; then creates the directory (and its parents) with
// mode 0700 and replaces the file whole with mode 0600. Errors: "pool config path is empty" for a
// blank path; validate()'s (nothing written); file errors.
common::Status save(const std::filesystem::path& path, Config& config, const common::Clock& clock = common::real_clock());

// Under the ledger's lock: load the file (or, when it does not exist and `fresh` is given, start
// from fresh()), apply `change`, and save unless `change` fails. The lock waits for another holder;
// it is released on every path. Errors: the lock file's, load()'s, change's, save()'s.
common::Status update(const std::filesystem::path& path, const std::function<common::Status(Config&)>& change,
                      const std::function<Config()>& fresh = {}, const common::Clock& clock = common::real_clock());

}  // namespace tarvel::pool
