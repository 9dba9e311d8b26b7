// The command table: every word the program answers, with its handler.

#include <array>

#include "tarvel/cli/client_build_commands.h"
#include "tarvel/cli/client_scannerd_command.h"
#include "tarvel/cli/dispatch.h"
#include "tarvel/cli/gateway_cmd.h"
#include "tarvel/cli/init_command.h"
#include "tarvel/cli/maintenance_commands.h"
#include "tarvel/cli/merchantd_command.h"
#include "tarvel/cli/mine_command.h"
#include "tarvel/cli/murok_check_commands.h"
#include "tarvel/cli/nat_probe_command.h"
#include "tarvel/cli/node_cmd.h"
#include "tarvel/cli/node_query.h"
#include "tarvel/cli/pool_commands.h"
#include "tarvel/cli/ringwallet_commands.h"
#include "tarvel/cli/ringwallet_send.h"
#include "tarvel/cli/seed_manifest_commands.h"
#include "tarvel/cli/seed_operator_check.h"
#include "tarvel/cli/seed_rollout_check.h"
#include "tarvel/cli/selftest_commands.h"
#include "tarvel/cli/shell.h"
#include "tarvel/cli/snapshot_commands.h"
#include "tarvel/cli/wraptx_command.h"
#include "tarvel/wallet/send/coinbase_mint_builder.h"

namespace tarvel::cli {

namespace {

// A ring wallet command over the process's environment and the real clock.
Handler with_ring_wallet_environment(int (*handler)(std::span<const std::string>, const CommandIo&,
                                                    const RingWalletEnvironment&)) {
  // Captures just the function pointer, so process_ring_wallet_environment() is called when the
  // command runs, not when the table is built. Looking up a word such as "init" therefore doesn't
  // ask for the environment, and each run asks for it again.
  return [handler](std::span<const std::string> args, const CommandIo& io) {
    return handler(args, io, process_ring_wallet_environment());
  };
}

}  // namespace

// The span refers to static storage, so callers may keep it after the return, and every call gives
// the same entries in the same order.
std::span<const CommandWord> command_table() {
  // Filled on the first call; the language makes concurrent first callers wait until it is
  // complete. The size must be changed together with the entries: a 46th entry under size 45
  // doesn't compile, while removing one without lowering the size leaves a last element
  // initialized from empty braces instead of a shorter table.
  static const std::array<CommandWord, 45> table{{
      {"node", cmd_node},
      {"mine",
       [](std::span<const std::string> args, const CommandIo& io) {
         // cmd_mine takes a mint builder as a third argument, which the Handler shape has no room
         // for, so the lambda supplies it. The wallet:: qualifier matters: tarvel::cli has a
         // function of the same name whose builder returns an error on each call.
         return cmd_mine(args, io, wallet::ring_wallet_coinbase_mint());
       }},
      {"init", cmd_init},
      {"gateway", cmd_gateway},
      {"relay", cmd_relay},
      {"ringwallet-init", with_ring_wallet_environment(cmd_ring_wallet_init)},
      {"ringwallet-sync", with_ring_wallet_environment(cmd_ring_wallet_sync)},
      {"ringwallet-balance", with_ring_wallet_environment(cmd_ring_wallet_balance)},
      {"ringwallet-send",
       [](std::span<const std::string> args, const CommandIo& io) {
         // Sending takes ring_send_wallet() as a fourth argument, which
         // with_ring_wallet_environment can't pass on, so this entry supplies the environment
         // itself as well. Both are obtained when the command runs, as for the other ring wallet
         // words.
         return cmd_ring_wallet_send(args, io, process_ring_wallet_environment(), ring_send_wallet());
       }},
      {"ringwallet-rescan", with_ring_wallet_environment(cmd_ring_wallet_rescan)},
      {"ringwallet-autosync", with_ring_wallet_environment(cmd_ring_wallet_autosync)},
      {"shell", cmd_shell},
      {"peers", cmd_peers},
      {"mempool", cmd_mempool},
      {"snapshot-export", cmd_snapshot_export},
      {"snapshot-import", cmd_snapshot_import},
      {"checkpoint-embed", cmd_checkpoint_embed},
      {"seed-manifest-keygen", cmd_seed_manifest_keygen},
      {"seed-manifest-sign", cmd_seed_manifest_sign},
      {"seed-manifest-serve", cmd_seed_manifest_serve},
      {"seed-operator-check", cmd_seed_operator_check},
      {"nat-probe", cmd_nat_probe},
      {"seed-rollout-check", cmd_seed_rollout_check},
      {"pool-init", cmd_pool_init},
      {"pool-register", cmd_pool_register},
      {"pool-share", cmd_pool_share},
      {"pool-status", cmd_pool_status},
      {"pool-payout-plan", cmd_pool_payout_plan},
      {"pool-mark-payout", cmd_pool_mark_payout},
      {"merchantd", cmd_merchantd},
      {"pqc-selftest", with_linked_library(cmd_pqc_selftest)},
      {"muroknative-selftest", with_linked_library(cmd_murok_native_selftest)},
      {"murok-selftest", with_linked_library(cmd_murok_selftest)},
      {"murok-wraptx", cmd_murok_wraptx},
      {"murok-address-check", cmd_murok_address_check},
      {"murok-migration-status", cmd_murok_migration_status},
      {"murok-v3-wallet-selftest", with_linked_library(cmd_murok_v3_wallet_selftest)},
      {"murok-wallet-derive-check", cmd_murok_wallet_derive_check},
      {"reindex", cmd_reindex},
      {"repair-murok-outset", cmd_repair_murok_outset},
      {"ops", cmd_ops},
      {"flip", cmd_flip},
      {"client-scannerd", cmd_client_scannerd},
      {"client-build-transfer-oneshot", cmd_client_build_transfer_oneshot},
      {"client-build-transfer-candidate-oneshot", cmd_client_build_transfer_candidate_oneshot},
  }};
  // Converts the array to a span over its 45 entries without copying them.
  return table;
}

}  // namespace tarvel::cli
