/*
 * Builds a genesis block from options and compiled defaults, settles its nonce and hands it to the
 * chain for storing. cmd_init parses the options, opens the store and goes on only when the head
 * is all zero bytes. init_genesis_from_options then fills the fields, and settle_nonce decides
 * whether the nonce stands, is searched for or is refused. The target is called last, so a failure
 * before that point stores no block.
 */
#include "tarvel/cli/init_command.h"

#include <fmt/ostream.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/pow/header.h"

namespace tarvel::cli {

namespace {

// The cut to 32 bits comes before the test for zero: 2^32 becomes 0 and takes the compiled value,
// while 2^32 + 5 becomes 5.
std::uint32_t or_compiled(std::uint64_t given, std::uint32_t compiled) {
  const auto low = std::uint32_t(given);
  return low == 0 ? compiled : low;
}

// The nonce the header is stored with: the given one when it passes, else the first that passes.
common::Result<std::uint32_t> settle_nonce(const pow::HeaderV1& header, const params::ChainParams& params,
                                           bool search_allowed) {
  auto checked = pow::validate_header_pow(header, params);
  if (checked) return header.nonce;
  if (!search_allowed) return common::wrapf(std::move(checked.error()), "genesis pow invalid");
  // Only a hash above the target leaves hope: bits whose target is zero or above the limit fail for
  // every nonce, so the walk over all of them is skipped.
  if (!checked.error().is(pow::kInsufficientWorkError)) return common::fail("genesis nonce wrapped during auto-search");
  // The walk starts from 0 on a copy, not from the nonce that just failed, so the result does not
  // depend on the compiled nonce.
  pow::HeaderV1 searched = header;
  searched.nonce = 0;
  const std::optional<std::uint32_t> found = pow::first_valid_nonce(searched);
  if (!found) return common::fail("genesis nonce wrapped during auto-search");
  return *found;
}

}  // namespace

common::Result<InitializedGenesis> init_genesis_from_options(const params::ChainParams& params,
                                                             chain::GenesisTarget& target,
                                                             const GenesisOptions& options) {
  const std::uint32_t time = or_compiled(options.time, params.genesis_time);
  const std::uint32_t bits = or_compiled(options.bits, params.genesis_bits);
  // Trimming comes first, so an option of white space alone falls back to the compiled coinbase
  // just as a missing one does.
  std::string coinbase_hex(common::trim_space(options.coinbase));
  if (coinbase_hex.empty()) coinbase_hex = params.genesis_coinbase_tx_hex;
  if (coinbase_hex.empty()) return common::fail("missing -coinbase and params.GenesisCoinbaseTxHex is empty");

  auto coinbase = chain::parse_genesis_coinbase(coinbase_hex);
  if (!coinbase) return std::unexpected(std::move(coinbase.error()));
  wire::BlockV1 block =
      chain::genesis_block_of(std::move(*coinbase), time, bits, or_compiled(options.nonce, params.genesis_nonce));

  // The coinbase is compared as text, so the same bytes in another letter case count as a change.
  // That only permits a search, and settle_nonce keeps a nonce that already passes.
  const bool fields_changed =
      time != params.genesis_time || bits != params.genesis_bits || coinbase_hex != params.genesis_coinbase_tx_hex;
  // The whole 64-bit option is tested here: -nonce 4294967296 takes the compiled nonce through
  // or_compiled, yet counts as given and rules out a search.
  auto nonce = settle_nonce(block.header, params, options.nonce == 0 && fields_changed);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // The settled nonce must be in the header before the block is stored, because the block's hash
  // covers it.
  block.header.nonce = *nonce;

  auto stored = target.store_block(block);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return InitializedGenesis{*stored,           block.header.merkle_root, block.txs.front().txid(),
                            block.header.time, block.header.bits,        block.header.nonce};
}

int cmd_init(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("init");
  StoreOptions store;
  store.register_with(flags);
  GenesisOptions genesis;
  flags.uint_var(&genesis.time, "time", 0, "genesis time (unix seconds)");
  flags.uint_var(&genesis.bits, "bits", 0, "genesis bits (compact)");
  flags.uint_var(&genesis.nonce, "nonce", 0, "genesis nonce");
  flags.string_var(&genesis.coinbase, "coinbase", "", "genesis coinbase tx hex (TxV1, includeWitness=true)");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto opened = open_chain(store, params::process_env());
  if (!opened) {
    io.out << open_failure_text(store.datadir, opened.error()) << std::flush;
    return 1;
  }
  // Failures from here on give status 2 on the error stream, apart from the open failure above,
  // which gives 1 on standard output.
  const auto fail = [&io](const common::Error& error) {
    io.err << error.message() << '\n' << std::flush;
    return 2;
  };

  auto head = opened->chain->read()->head();
  if (!head) return fail(head.error());
  // A head of zero bytes means that no block is stored yet; one byte other than zero is enough to
  // leave the store alone.
  if (std::any_of(head->begin(), head->end(), [](std::uint8_t b) { return b != 0; })) {
    // The index record only supplies the height. If it is missing or cannot be read, the store
    // still counts as initialised and the line just omits the height.
    auto record = opened->chain->read()->get_bi(*head);
    if (record && *record) {
      fmt::print(io.out, "db already initialized: head={} height={}\n", common::to_hex(*head), (*record)->height);
    } else {
      fmt::print(io.out, "db already initialized: head={}\n", common::to_hex(*head));
    }
    return 0;
  }

  const std::unique_ptr<chain::GenesisTarget> target = chain::chain_genesis_target(*opened->chain);
  auto initialized = init_genesis_from_options(opened->params, *target, genesis);
  if (!initialized) return fail(initialized.error());
  fmt::print(io.out,
             "GENESIS INITIALIZED\n"
             "net={} db={}\n"
             "genesis_hash(le)={}\n"
             "merkle_root(le)={}\n"
             "coinbase_txid(le)={}\n"
             "time={} bits=0x{:08x} nonce={}\n",
             opened->params.net, opened->db_path.string(), common::to_hex(initialized->hash),
             common::to_hex(initialized->merkle_root), common::to_hex(initialized->coinbase_txid), initialized->time,
             initialized->bits, initialized->nonce);
  return 0;
}

}  // namespace tarvel::cli
