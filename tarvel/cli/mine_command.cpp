/*
 * Runs one mining session from flags to closed store. The options are checked first, then the
 * chain is opened, its head and the payout target are resolved, and a loop extends the chain one
 * block at a time. mining::mine_next_block receives the chain itself, not a parent or a height,
 * along with the same target and tools on each pass. The first failure ends the command.
 */
#include "tarvel/cli/mine_command.h"

#include <fmt/format.h>

#include "common/clock.h"
#include "common/flags.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/strings.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::cli {

int cmd_mine(std::span<const std::string> args, const CommandIo& io, const mining::MintBuilder& mint) {
  common::FlagSet flags("mine");
  StoreOptions store;
  store.register_with(flags);
  std::int64_t count = 1;
  std::string address, message;
  flags.int_var(&count, "n", 1, "number of blocks");
  flags.string_var(&address, "address", "",
                   "payout address (preferred: muroknative tvlr1..., legacy dev-only: bech32 p2wpkh)");
  flags.string_var(&message, "msg", "mainnet", "coinbase message");
  if (auto status = parse_flags(flags, args, io)) return *status;
  const auto fail = [&io](std::string_view text) {
    io.err << text << '\n' << std::flush;
    return 1;
  };
  // Checked before open_chain, so a refused -n leaves no database behind.
  if (count < 1) {
    io.err << "-n must be > 0\n" << std::flush;
    return 2;
  }

  const params::EnvLookup env = params::process_env();
  auto opened = open_chain(store, env);
  if (!opened) {
    io.out << open_failure_text(store.datadir, opened.error()) << std::flush;
    return 1;
  }
  chain::Chain& chain = *opened->chain;
  auto head = chain.read()->head();
  if (!head) return fail(head.error().message());
  // An all-zero hash is how a store without a genesis block reads here; it is not a read error, so
  // it gets its own hint.
  if (*head == hash::Hash{}) {
    io.out << "chain db has no head (genesis not initialized). run: tarvel init ...\n" << std::flush;
    return 1;
  }
  if (common::trim_space(address).empty() && mining::legacy_mine_allowed(env)) {
    io.out << "WARNING: legacy empty coinbase path enabled via TARVEL_ALLOW_LEGACY_MINE=1\n" << std::flush;
  }
  auto target = mining::parse_mine_target(opened->params, address, env);
  if (!target) return fail(target.error().message());
  // Two layers: the outer result fails when the read fails, the inner value is empty when the head
  // has no index record.
  auto record = chain.read()->get_bi(*head);
  if (!record) return fail(record.error().message());
  if (!*record) return fail("missing head block index");
  io.out << fmt::format("mining: net={} db={} start_height={} bits=0x{:08x}\n", opened->params.net,
                        opened->db_path.string(), (*record)->height, (*record)->bits)
         << std::flush;

  common::Logger template_log(error_sink(io), common::LogPrefix::timestamp);
  // No peer can bring a missing payload here: the blocks go beside it at once.
  mining::PayloadWait payload_wait(common::Duration::zero());
  const mining::MineTools tools{common::real_clock(), mint, template_log, {}, &template_log, &payload_wait};
  for (std::int64_t i = 0; i < count; ++i) {
    auto mined = mining::mine_next_block(chain, nullptr, *target, message, tools);
    // Earlier blocks stay reported: with -n 3 and a failure at i = 1, one "mined" line is already
    // out and the status is 1.
    if (!mined) return fail(mined.error().message());
    io.out << fmt::format("mined height={} hash(le)={} nonce={}\n", mined->height, common::to_hex(mined->hash),
                          mined->nonce)
           << std::flush;
  }
  opened->close();
  return 0;
}

}  // namespace tarvel::cli
