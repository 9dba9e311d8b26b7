/*
 * Turns the argument list into one handler call, one refusal or the usage text, and hands back an
 * exit status. Control runs from run(), which checks the linked exports and drops the program
 * path, to dispatch(), which bounds the word's length and then searches the caller's table, the
 * legacy words and the removed tools in that order. The first match ends the search, so the lists
 * matter only for words the table doesn't hold. Refusals go to the error stream and usage to the
 * output stream.
 */
#include "tarvel/cli/dispatch.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/ostream.h>

#include "tarvel/state/murokffi/linked_exports.h"

namespace tarvel::cli {

namespace {

// Inclusive byte lengths a command word may have: "ops" has 3,
// "client-build-transfer-candidate-oneshot" has 39. A table entry outside them could never be
// reached, so these bounds must move along with the table.
constexpr std::size_t kShortestWord = 3;
constexpr std::size_t kLongestWord = 39;

// Wallet words of the era before ring addresses, and the commands that replaced them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLegacyWords{{
    {"scan", "ringwallet-sync"},
    {"shadow-scan", "ringwallet-sync"},
    {"send", "ringwallet-send"},
    {"stealth-derive", "ringwallet-send"},
    {"keygen", "ringwallet-init"},
    {"stealth-keygen", "ringwallet-init"},
    {"viewkey-export", "ringwallet-init"},
    {"balance", "ringwallet-balance"},
    {"shadow-balance", "ringwallet-balance"},
}};

// Tools whose formats the post-quantum chain no longer has.
constexpr std::array<std::string_view, 4> kRemovedTools{"ringdesc", "ringdesc-auto", "ringdesc-peers",
                                                        "bench-verifycost"};

// Adjacent literals joined into one string. Each piece carries its own line feed, and the tests
// pin the count at 38, so adding or dropping a command line means changing that number too.
constexpr std::string_view kUsage =
    "tarvel <command> [args]\n"
    "commands:\n"
    "  node   - run a p2p full node\n"
    "  init   - initialize genesis in the datadir\n"
    "  mine   - mine blocks (mainnet tool)\n"
    "  ringwallet-init    - create a formal MurokNative wallet (scan/spend keys + ring address + sqlite store)\n"
    "  ringwallet-sync    - sync MurokNative wallet via node RPC (default) or legacy datadir mode\n"
    "  ringwallet-balance - show MurokNative wallet balance, pending outgoing, and recent tx state\n"
    "  ringwallet-send    - build, fee-quote, broadcast, and track a MurokNative send\n"
    "  ringwallet-rescan  - rebuild MurokNative wallet state from a given height\n"
    "  ringwallet-autosync- background RPC sync loop for desktop/service deployments\n"
    "  muroknative-selftest - verify mandatory Murok native FFI backend and mainnet MurokNative production path\n"
    "  pqc-selftest    - verify Dilithium2 and optional ML-KEM backend availability\n"
    "  murok-selftest  - verify vendored Murok native lattice backend availability\n"
    "  murok-wraptx    - wrap a Murok TransferTxArtifact protobuf as a consensus v3 transaction\n"
    "  murok-migration-status - print Murok v3 / MurokNative migration gates\n"
    "  murok-address-check - decode and validate a Murok-native mining/receive address\n"
    "  murok-wallet-derive-check - derive deterministic Murok-v3 address/fingerprints from a 24-word mnemonic\n"
    "  client-scannerd - run local loopback browser scanner/signer companion for dashboard non-custodial wallets\n"
    "  murok-v3-wallet-selftest - verify strict wallet v3 test gates while retaining MurokNative verifier\n"
    "  ringdesc       - build ring descriptor (varint(n) || n*pub33)\n"
    "  ringdesc-peers - build ring descriptor from peers via JSON-RPC getstatus\n"
    "  flip           - reverse byte order of hex (BE<->LE helper)\n"
    "  checkpoint-embed - generate params/checkpoints_embedded from snapshot header\n"
    "  bench-verifycost - benchmark verify latency and suggest VerifyCost/VerifyCostToWeight\n"
    "  repair-murok-outset - compact duplicate MurokNative canonical outputs and rebuild output indexes\n"
    "  relay  - run a public relay gateway + embedded full node (recommended for NAT/mobile users)\n"
    "  gateway- run a multiplexed relay gateway (ws/wss) for NAT-to-NAT connectivity\n"
    "  ops    - maintenance/ops commands (schema migration, etc.)\n"
    "  pool-init / pool-register / pool-share / pool-status - Tarvel PPLNS weighted mining-pool accounting\n"
    "  pool-payout-plan / pool-mark-payout - compute and mark weighted pool rewards\n"
    "  merchantd - run wallet-service + payment-intent + transfer API + merchant dashboard\n"
    "  seed-manifest-keygen - generate Dilithium2 key material for signed bootstrap manifests\n"
    "  seed-manifest-sign   - sign a bootstrap manifest JSON from seed/operator input\n"
    "  seed-manifest-serve  - run a signed manifest HTTP endpoint with hot-reload\n"
    "  seed-operator-check  - probe candidate seed operators and emit healthy manifest seeds\n"
    "  nat-probe            - probe UPnP/NAT-PMP availability and external mapping\n"
    "  seed-rollout-check   - validate mainnet bootstrap inventory, manifests, seed reachability, and diversity\n";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers own
// nothing.
std::string_view usage_text() { return kUsage; }

// "scan" with "ringwallet-sync" gives "scan is disabled in single-MurokNative production mode; use
// ringwallet-sync instead".
int refuse_legacy_word(const CommandIo& io, std::string_view word, std::string_view replacement) {
  fmt::print(io.err, "{} is disabled in single-MurokNative production mode; use {} instead\n", word, replacement);
  // run() flushes only standard output at its end, so a refusal flushes its own stream.
  io.err.flush();
  return 2;
}

// Takes no replacement, since the removed tools share one fixed hint.
int refuse_removed_tool(const CommandIo& io, std::string_view word) {
  fmt::print(io.err, "{} is disabled in PQ-only production mode; use Murok-v3/ML-KEM wallet flows instead\n", word);
  io.err.flush();
  return 2;
}

int dispatch(std::span<const CommandWord> table, std::span<const std::string> args, const CommandIo& io) {
  // Must come first: front() on an empty span is undefined.
  if (args.empty()) return print_usage(io, kUsage);
  const std::string_view word = args.front();
  // "-h" (2 bytes) or a 40-byte word ends here without a search.
  if (word.size() < kShortestWord || word.size() > kLongestWord) return print_usage(io, kUsage);
  for (const CommandWord& command : table) {
    // With the word alone, subspan(1) is an empty span, which is valid. The handler views the
    // caller's strings, not copies, and its status is returned unchanged.
    if (command.word == word) return command.handler(args.subspan(1), io);
  }
  // Arguments after a retired word are ignored: "balance -x" is refused just like "balance".
  for (const auto& [legacy, replacement] : kLegacyWords) {
    if (legacy == word) return refuse_legacy_word(io, word, replacement);
  }
  for (const std::string_view removed : kRemovedTools) {
    if (removed == word) return refuse_removed_tool(io, word);
  }
  // Words of a fitting length that match nothing, such as "nod", end here.
  return print_usage(io, kUsage);
}

int run(int argc, char** argv) {
  // Checked before any handler can run; its status 1 differs from the 2 of a usage or refusal
  // answer.
  if (auto linked = murokffi::check_linked_exports(); !linked) {
    fmt::print(standard_io().err, "tarvel: {}\n", linked.error().message());
    return 1;
  }
  // The min() covers an argc of 0: the range is then empty instead of starting past its end. The
  // vector owns the strings that dispatch() and the handler view, so it has to outlive the call.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const int status = dispatch(command_table(), args, standard_io());
  standard_io().out.flush();
  return status;
}

}  // namespace tarvel::cli
