// tarvel_premine: the end-to-end tests' pre-mine helper as a program, for demonstrations on one
// machine (scripts/demo.sh). A chain mined back to back grows too hard to extend within about ten
// blocks; this one is mined with block times one target spacing apart, ending a spacing before
// now, so a node started on it mines its next block at the easiest target.
//
// Usage: tarvel_premine -datadir DIR -address tvlr1... [-blocks N] [-now UNIX-SECONDS]
//
// -now stands for the clock of the nodes that will load the chain (the real clock when 0): runs one
// target spacing apart in it extend one chain at the easiest target, paying an address each.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/hex.h"
#include "tarvel/cli/command.h"
#include "tarvel/cli/e2e/premine.h"

namespace {

int run(std::span<const std::string> args, const tarvel::cli::CommandIo& io) {
  common::FlagSet flags("tarvel_premine");
  std::string datadir, address;
  std::int64_t blocks = 70;
  std::int64_t now = 0;
  flags.string_var(&datadir, "datadir", "", "data directory of the node that will load the chain");
  flags.string_var(&address, "address", "", "ring address every block's coinbase mint pays");
  flags.int_var(&blocks, "blocks", blocks, "number of blocks above the current head");
  flags.int_var(&now, "now", now, "unix seconds of the loading nodes' clock (0: now)");
  if (auto status = tarvel::cli::parse_flags(flags, args, io)) return *status;
  if (datadir.empty() || address.empty()) {
    io.err << "tarvel_premine: -datadir and -address are required\n" << std::flush;
    return 2;
  }
  if (blocks < 1 || blocks > 100'000) {
    io.err << "tarvel_premine: -blocks must be from 1 to 100000\n" << std::flush;
    return 2;
  }
  auto mined = tarvel::cli::testing::premine(
      {.datadir = datadir,
       .ring_address = address,
       .count = int(blocks),
       .now = now == 0 ? common::real_clock().now() : common::Time::from_unix(now)});
  if (!mined) {
    io.err << "tarvel_premine: " << mined.error().message() << '\n' << std::flush;
    return 1;
  }
  io.out << fmt::format("premined heights {}..{}, head {}\n", mined->front().height, mined->back().height,
                        common::to_hex(mined->back().hash))
         << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return run(args, tarvel::cli::standard_io());
}
