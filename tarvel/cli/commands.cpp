// The command table. A command joins by replacing its not_built_yet entry with its handler.

#include <array>

#include "tarvel/cli/dispatch.h"
#include "tarvel/cli/gateway_cmd.h"
#include "tarvel/cli/init_command.h"
#include "tarvel/cli/maintenance_commands.h"
#include "tarvel/cli/node_cmd.h"

namespace tarvel::cli {

std::span<const CommandWord> command_table() {
  static const std::array<CommandWord, 45> table{{
      {"node", cmd_node},
      {"mine", not_built_yet("mine")},
      {"init", cmd_init},
      {"gateway", cmd_gateway},
      {"relay", cmd_relay},
      {"ringwallet-init", not_built_yet("ringwallet-init")},
      {"ringwallet-sync", not_built_yet("ringwallet-sync")},
      {"ringwallet-balance", not_built_yet("ringwallet-balance")},
      {"ringwallet-send", not_built_yet("ringwallet-send")},
      {"ringwallet-rescan", not_built_yet("ringwallet-rescan")},
      {"ringwallet-autosync", not_built_yet("ringwallet-autosync")},
      {"shell", not_built_yet("shell")},
      {"peers", not_built_yet("peers")},
      {"mempool", not_built_yet("mempool")},
      {"snapshot-export", not_built_yet("snapshot-export")},
      {"snapshot-import", not_built_yet("snapshot-import")},
      {"checkpoint-embed", not_built_yet("checkpoint-embed")},
      {"seed-manifest-keygen", not_built_yet("seed-manifest-keygen")},
      {"seed-manifest-sign", not_built_yet("seed-manifest-sign")},
      {"seed-manifest-serve", not_built_yet("seed-manifest-serve")},
      {"seed-operator-check", not_built_yet("seed-operator-check")},
      {"nat-probe", not_built_yet("nat-probe")},
      {"seed-rollout-check", not_built_yet("seed-rollout-check")},
      {"pool-init", not_built_yet("pool-init")},
      {"pool-register", not_built_yet("pool-register")},
      {"pool-share", not_built_yet("pool-share")},
      {"pool-status", not_built_yet("pool-status")},
      {"pool-payout-plan", not_built_yet("pool-payout-plan")},
      {"pool-mark-payout", not_built_yet("pool-mark-payout")},
      {"merchantd", not_built_yet("merchantd")},
      {"pqc-selftest", not_built_yet("pqc-selftest")},
      {"muroknative-selftest", not_built_yet("muroknative-selftest")},
      {"murok-selftest", not_built_yet("murok-selftest")},
      {"murok-wraptx", not_built_yet("murok-wraptx")},
      {"murok-address-check", not_built_yet("murok-address-check")},
      {"murok-migration-status", not_built_yet("murok-migration-status")},
      {"murok-v3-wallet-selftest", not_built_yet("murok-v3-wallet-selftest")},
      {"murok-wallet-derive-check", not_built_yet("murok-wallet-derive-check")},
      {"reindex", cmd_reindex},
      {"repair-murok-outset", cmd_repair_murok_outset},
      {"ops", cmd_ops},
      {"flip", cmd_flip},
      {"client-scannerd", not_built_yet("client-scannerd")},
      {"client-build-transfer-oneshot", not_built_yet("client-build-transfer-oneshot")},
      {"client-build-transfer-candidate-oneshot", not_built_yet("client-build-transfer-candidate-oneshot")},
  }};
  return table;
}

}  // namespace tarvel::cli
